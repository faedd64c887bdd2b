// File-system operations with Windows semantics on Linux. Paths are code-page text; they are
// converted to the file system's encoding here. Windows error codes are kept per thread
// (GetLastError) and errno is mapped to them in one place.
//
// This chief header holds the basics; the file-handle, attribute and time operations are in
// fs_file.h and the directory enumeration in fs_find.h, both included below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velloran {

// Windows error codes the layer reports.
enum : std::uint32_t {
  ERROR_SUCCESS = 0,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_WRITE_PROTECT = 19,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_FILE_EXISTS = 80,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_DISK_FULL = 112,
  ERROR_INVALID_NAME = 123,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_DIRECTORY = 267,
  ERROR_GEN_FAILURE = 31,
};

std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);
// Maps errno to the Windows error code (the only place that does so).
std::uint32_t WinErrorFromErrno(int err);
// Sets the last error from errno and returns it.
std::uint32_t SetLastErrorFromErrno(int err);

// The native path for a code-page path; nullopt (and ERROR_INVALID_NAME) when it cannot be converted.
std::optional<std::string> NativePath(const std::string& path);

// True when path names an existing file that is not a directory (links are not followed).
bool FileExists(const std::string& path);
// True when path names an existing directory (a link to one is not a directory here).
bool DirectoryExists(const std::string& path);
// The process's current directory in the code page; empty when it cannot be had.
std::string GetCurrentDir();

// While one lives on this thread, the layer keeps the last folder it resolved open and reuses it for
// the next entry of the same folder, so a run over many files of one folder walks that folder's path
// once. (The descriptor is the folder that was resolved and checked, so reusing it is safe.) Nothing
// stays open after the last one ends, so a volume can be unmounted. Runs and deletions hold one.
class ResolvedFolderScope {
 public:
  ResolvedFolderScope();
  ~ResolvedFolderScope();
  ResolvedFolderScope(const ResolvedFolderScope&) = delete;
  ResolvedFolderScope& operator=(const ResolvedFolderScope&) = delete;
};

// MoveFileA: renames a file or directory (a link itself, never its target), relative to the two
// folders resolved safely. Never replaces an existing entry: renameat2 with RENAME_NOREPLACE; where
// the file system refuses the flag, link + unlink for files and a checked rename for directories. A
// rename that only changes the letter case works on case-sensitive and case-insensitive volumes
// alike (see fs_rename.h).
[[nodiscard]] bool RenameFile(const std::string& oldPath, const std::string& newPath);

}  // namespace velloran

#include "platform/fs/fs_file.h"
#include "platform/fs/fs_find.h"
