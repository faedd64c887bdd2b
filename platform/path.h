// Path parts of native POSIX paths. "/" is the only separator and there is no drive part; neither
// "/" nor "." can be a trail byte in the code page, so a plain byte search is boundary-safe.
#pragma once

#include <string>

namespace velloran {

// The folder part: up to and including the last "/"; empty when there is none.
std::string ExtractFilePath(const std::string& path);
// The name: everything after the last "/".
std::string ExtractFileName(const std::string& path);
// The extension: from the last "." of the name, dot included; empty when the name holds no ".".
std::string ExtractFileExt(const std::string& path);

}  // namespace velloran
