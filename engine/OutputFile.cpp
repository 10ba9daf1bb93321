#include "engine/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

namespace kpdf {
namespace {

std::runtime_error SystemError(const std::string& what, const std::string& path, int error) {
    return std::runtime_error(what + " \"" + path + "\": " + std::strerror(error));
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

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
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = folder + "/" + RandomName();
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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

void OutputFile::Commit(const std::function<void(std::FILE*)>& write) {
    if (fd_ < 0) {
        throw std::runtime_error("No output file is open");
    }
    struct Cleanup {
        OutputFile& file;
        ~Cleanup() { file.Discard(); }
    } cleanup{*this};
    std::FILE* file = fdopen(fd_, "wb");
    if (file == nullptr) {
        throw SystemError("Cannot write to", tempPath_, errno);
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(file, std::fclose);
    const int fd = fd_;
    fd_ = -1;  // closed with the stream from here on

    write(file);
    if (std::fflush(file) != 0 || std::ferror(file) != 0 || fsync(fd) != 0) {
        throw SystemError("Cannot write to", tempPath_, errno);
    }
    if (std::fclose(stream.release()) != 0) {
        throw SystemError("Cannot write to", tempPath_, errno);
    }
    if (std::rename(tempPath_.c_str(), path_.c_str()) != 0) {
        throw SystemError("Cannot replace", path_, errno);
    }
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
