// The output file of a document: written to a temporary file beside it and put into place only
// when complete, so an existing file is either replaced whole or left as it was. Where the file
// system allows, the temporary file has no name until then, so that a process killed while
// writing leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

namespace kpdf {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { Discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The permission bits that files opened from now on get, within the process's umask: those
    // of the file `source` (as a copy made with cp gets them), or read and write for everybody
    // when `source` is empty or cannot be examined.
    void TakePermissionsOf(const std::string& source);

    // Checks that `path` can be written by creating the temporary file in its folder; an
    // existing file at `path` is not touched. Throws std::runtime_error when it cannot.
    void Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }

    // Lets `write` fill the temporary file, then puts it into place at the path. Throws when
    // anything fails; the temporary file is gone afterwards either way.
    void Commit(const std::function<void(std::FILE*)>& write);

    // Removes the temporary file, if any.
    void Discard();

private:
    // Gives the finished temporary file the output's path.
    void Publish();

    std::string path_;
    std::string tempPath_;  // empty while the temporary file has no name
    int fd_ = -1;
    mode_t mode_ = 0666;
};

}  // namespace kpdf
