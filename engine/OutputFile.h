// The output file of a document: written to a temporary file beside it and renamed into place
// only when complete, so an existing file is either replaced whole or left as it was.
#pragma once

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

    // Checks that `path` can be written by creating the temporary file in its folder; an
    // existing file at `path` is not touched. Throws std::runtime_error when it cannot.
    void Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }

    // Lets `write` fill the temporary file, then renames it to the path. Throws when anything
    // fails; the temporary file is gone afterwards either way.
    void Commit(const std::function<void(std::FILE*)>& write);

    // Removes the temporary file, if any.
    void Discard();

private:
    std::string path_;
    std::string tempPath_;
    int fd_ = -1;
};

}  // namespace kpdf
