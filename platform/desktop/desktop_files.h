// File steps shared by the menu writers (and the folder making of the registry store and the
// instance lock): read a whole file, write one only when its text or mode would change (through a
// private temporary file renamed into place), remove one, make missing folders. The paths come from
// the environment (XDG_*, HOME): their folders are walked by the file layer's link rule, so a link
// another user planted on the way is not followed, while a home reached through a link of its own
// (/home -> /var/home) works.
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

// Makes the folders of an absolute path that are missing, each 0700 (as the base directory
// specification asks for its folders). False when one could not be made or reached.
bool CreateFolders(const std::string& dir);

// True when a file was removed.
bool RemoveFile(const std::string& path);

std::string ParentOf(const std::string& path);

}  // namespace velloran::desktop
