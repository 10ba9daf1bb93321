/*
 * Writes an output file so that it appears at its path only when complete. Open checks the path
 * and creates the temporary file in the same folder, preferring an unnamed O_TMPFILE file and
 * falling back to a randomly named one. Commit writes through a stdio stream on a duplicate
 * descriptor, syncs, and calls Publish, which links or renames the file into place. Discard closes
 * the descriptor and removes any named temporary file; Open calls it first and Commit on every
 * exit.
 */
#include "engine/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

#include "engine/SystemError.h"

namespace kpdf {
namespace {

// "a.pdf" lies in ".", "/a.pdf" in "/", and "dir/a.pdf" in "dir".
std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

constexpr mode_t kDefaultMode = 0666;

// Clashing names are not avoided here: the callers retry on EEXIST, up to 100 times.
std::string RandomName() {
    static const char digits[] = "0123456789abcdef";
    std::random_device random;
    std::string name = ".kpdf-";
    for (int i = 0; i < 12; ++i) {
        name += digits[random() % 16];
    }
    return name + ".tmp";
}

}  // namespace

void OutputFile::Open(const std::string& path) {
    Discard();
    if (path.empty() || path.back() == '/') {
        throw std::runtime_error("Invalid output file name \"" + path + "\"");
    }
    // An existing path must be a writable regular file; a missing one (ENOENT) is accepted, and
    // any other stat failure is reported.
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            throw std::runtime_error("The output \"" + path + "\" is not a file");
        }
        if (access(path.c_str(), W_OK) != 0) {
            throw SystemError("Cannot write to", path, errno);
        }
    } else if (errno != ENOENT) {
        throw SystemError("Cannot use", path, errno);
    }
    const std::string folder = FolderOf(path);
    // An unnamed file first; file systems without them refuse with one of these errors.
    const int unnamed = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode_);
    if (unnamed >= 0) {
        path_ = path;
        fd_ = unnamed;
        return;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        throw SystemError("Cannot create a file in", folder, errno);
    }
    // O_EXCL makes creation fail rather than reuse a file that already has the same random name.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = folder + "/" + RandomName();
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_);
        if (fd >= 0) {
            path_ = path;
            tempPath_ = temp;
            fd_ = fd;
            return;
        }
        if (errno != EEXIST) {
            throw SystemError("Cannot create a file in", folder, errno);
        }
    }
    throw std::runtime_error("Cannot create a temporary file in \"" + folder + "\"");
}

void OutputFile::TakePermissionsOf(const std::string& source) {
    struct stat info {};
    // Masking with 0777 keeps only the permission bits, dropping setuid, setgid and sticky.
    mode_ =
        !source.empty() && stat(source.c_str(), &info) == 0 ? info.st_mode & 0777 : kDefaultMode;
}

void OutputFile::Commit(const std::function<void(std::FILE*)>& write) {
    if (fd_ < 0) {
        throw std::runtime_error("No output file is open");
    }
    // After a failure Discard unlinks the temporary file; after success Publish has already
    // cleared tempPath_, so only the descriptor is closed.
    struct Cleanup {
        OutputFile& file;
        ~Cleanup() { file.Discard(); }
    } cleanup{*this};
    // The stream writes through a second descriptor, so that the file stays open after the
    // stream is closed: an unnamed file is given its name only then.
    const int streamFd = dup(fd_);
    std::FILE* file = streamFd >= 0 ? fdopen(streamFd, "wb") : nullptr;
    if (file == nullptr) {
        const int error = errno;
        if (streamFd >= 0) {
            close(streamFd);
        }
        throw SystemError("Cannot write to", path_, error);
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(file, std::fclose);

    write(file);
    // The sync comes before the file gets its name, so the data is on disk when the file appears
    // at its path.
    if (std::fflush(file) != 0 || std::ferror(file) != 0 || fsync(fd_) != 0) {
        throw SystemError("Cannot write to", path_, errno);
    }
    // fclose is checked separately because it can report write errors that buffered output put
    // off; release keeps the unique_ptr from closing the stream a second time.
    if (std::fclose(stream.release()) != 0) {
        throw SystemError("Cannot write to", path_, errno);
    }
    Publish();
}

void OutputFile::Publish() {
    if (tempPath_.empty()) {
        // The unnamed file gets a name of its own: the path itself when nothing is there, which
        // leaves no moment with a temporary name; else a temporary name that then replaces the
        // existing file in one step.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        // Linking through /proc/self/fd names the unnamed file; a link never replaces, so it fails
        // with EEXIST when something is already at the path.
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return;
        }
        if (errno != EEXIST) {
            throw SystemError("Cannot create", path_, errno);
        }
        const std::string folder = FolderOf(path_);
        for (int attempt = 0; attempt < 100 && tempPath_.empty(); ++attempt) {
            const std::string temp = folder + "/" + RandomName();
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                tempPath_ = temp;
            } else if (errno != EEXIST) {
                throw SystemError("Cannot create a file in", folder, errno);
            }
        }
        if (tempPath_.empty()) {
            throw std::runtime_error("Cannot create a temporary file in \"" + folder + "\"");
        }
    }
    // rename puts the temporary file in place of any existing file at the path in one step.
    if (std::rename(tempPath_.c_str(), path_.c_str()) != 0) {
        throw SystemError("Cannot replace", path_, errno);
    }
    // Cleared so that the Discard that Commit runs next does not unlink a name that is no longer
    // the temporary file.
    tempPath_.clear();
}

void OutputFile::Discard() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!tempPath_.empty()) {
        unlink(tempPath_.c_str());
        tempPath_.clear();
    }
    path_.clear();
}

}  // namespace kpdf
