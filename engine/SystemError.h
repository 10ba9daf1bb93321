// The exception the engine raises when a call to the system fails: what was being done, then
// the system's text for the error number.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

namespace kpdf {

inline std::runtime_error SystemError(const std::string& what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

// The same for an action on a file or folder, whose path is quoted after `what`.
inline std::runtime_error SystemError(const std::string& what, const std::string& path, int error) {
    return SystemError(what + " \"" + path + "\"", error);
}

}  // namespace kpdf
