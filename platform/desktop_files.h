// File steps shared by the menu writers: read a whole file, write one only when its text or mode
// would change (through a private temporary file renamed into place), remove one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace velloran::desktop {

// The file's bytes; nullopt when it cannot be opened. A symbolic link is not followed.
[[nodiscard]] std::optional<std::string> ReadFileNoFollow(const std::string& path);

// Writes text to path unless it already holds exactly that with that mode; creates the folders
// (0700) on the way. The temporary file is private until it is complete, then gets its mode and
// replaces the old one by rename, so no reader sees half a file. True when the file changed.
bool WriteIfChanged(const std::string& path, const std::string& text, mode_t mode);

// True when a file was removed.
bool RemoveFile(const std::string& path);

std::string ParentOf(const std::string& path);

}  // namespace velloran::desktop
