// The system code page: every system string is bytes in code page 936 (GBK), extended by GB18030's
// four-byte sequences so that any Unicode name converts without loss. Positions and counts are bytes.
// This header gives character boundaries, conversions at the edges (UTF-8, file-system names) and the
// boundary-aware search and replace that the name rules and the search use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velloran {

// Lead bytes are 0x81-0xFE; a second byte of 0x30-0x39 makes a four-byte sequence.
inline bool IsLeadByte(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

// Length in bytes of the character that starts at pos (1, 2 or 4; clipped at the end of s).
std::size_t CharLength(const std::string& s, std::size_t pos);

// True when pos is the start of a character (walking from the start of s) or the end of s.
bool IsCharBoundary(const std::string& s, std::size_t pos);

// Finds pat in s at or after `from` (which must be a boundary), starting only on character
// boundaries. With ignoreCase, single-byte ASCII letters are folded; bytes of multi-byte characters
// never are. Returns std::string::npos when not found or when pat is empty.
std::size_t FindText(const std::string& s, const std::string& pat, std::size_t from, bool ignoreCase);

// StringReplace with replace-all: every non-overlapping occurrence, left to right. An empty pattern
// replaces nothing.
std::string ReplaceAll(const std::string& s, const std::string& pat, const std::string& with,
                       bool ignoreCase);
// The same on s itself; false (and s untouched, nothing allocated) when there is no occurrence.
bool ReplaceAllInPlace(std::string& s, const std::string& pat, const std::string& with, bool ignoreCase);
// StringReplace without flags: the first occurrence only, case-sensitive.
std::string ReplaceFirst(const std::string& s, const std::string& pat, const std::string& with);

// Conversions. A nullopt result means the text cannot be converted (it is then skipped, never
// mangled).
std::optional<std::string> CodePageFromUtf8(const std::string& utf8);
std::optional<std::string> Utf8FromCodePage(const std::string& cp);

// File names: code page <-> the file system's encoding (UTF-8, or the locale's codeset when that is
// neither UTF-8 nor ASCII). Pure ASCII passes through unchanged without a conversion.
std::optional<std::string> FsNameFromCodePage(const std::string& cp);
std::optional<std::string> CodePageFromFsName(const std::string& fsName);

inline bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace velloran

namespace velloran {

// A message or caption written in UTF-8 in the source, as code-page text.
inline std::string CpText(const char* utf8) { return CodePageFromUtf8(utf8).value_or(std::string()); }

}  // namespace velloran
