// Samba's user.DOSATTRIB value: the Windows attribute word and creation time that Samba and Wine keep
// in an extended attribute on ordinary Linux file systems. Parsing accepts every form Samba reads;
// building writes the level-3 blob with its hex prefix, which current and older Samba and Wine read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/datetime.h"

namespace velloran {

inline constexpr const char* kDosAttribName = "user.DOSATTRIB";

struct DosAttrib {
  bool hasAttrib = false;
  std::uint32_t attrib = 0;
  // The legacy bare hex text ("0x6"), as Wine writes it while it keeps read-only in the mode bits;
  // false for Samba's versioned blob, whose word alone says whether the entry is read-only.
  bool bareText = false;
  bool hasCreateTime = false;  // set only for a non-zero creation time marked valid
  FILETIME createTime = 0;
};

// nullopt when the value is in none of the forms Samba accepts.
[[nodiscard]] std::optional<DosAttrib> ParseDosAttrib(const void* data, std::size_t size);

// The level-3 blob: "0x%x" and its NUL, padding, version and level 3, padding, valid flags 0x11,
// attrib, zero ea_size/size/alloc_size, the creation time and a zero change time.
[[nodiscard]] std::string BuildDosAttrib(std::uint32_t attrib, FILETIME createTime);

}  // namespace velloran
