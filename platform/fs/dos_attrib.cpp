#include "platform/fs/dos_attrib.h"

#include <cstdio>
#include <cstring>

namespace velloran {

namespace {

constexpr std::uint32_t kValidAttrib = 0x01;
constexpr std::uint32_t kValidCreateTime = 0x10;

// NDR is little-endian whatever the host.
std::uint32_t U16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t U32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t U64(const unsigned char* p) {
  return U32(p) | (static_cast<std::uint64_t>(U32(p + 4)) << 32);
}
void PutU16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void PutU32(std::string& s, std::uint32_t v) {
  PutU16(s, v & 0xFFFF);
  PutU16(s, v >> 16);
}
void PutU64(std::string& s, std::uint64_t v) {
  PutU32(s, static_cast<std::uint32_t>(v));
  PutU32(s, static_cast<std::uint32_t>(v >> 32));
}

// The legacy form: hex text such as "0x20", as sscanf("%x") reads it.
std::optional<DosAttrib> ParseHex(const char* text, std::size_t len) {
  std::string s(text, len);
  unsigned value = 0;
  if (std::sscanf(s.c_str(), "%x", &value) != 1) return std::nullopt;
  DosAttrib result;
  result.hasAttrib = true;
  result.attrib = value;
  result.bareText = true;
  return result;
}

void TakeCreateTime(DosAttrib& r, std::uint64_t t) {
  if (t != 0) {
    r.hasCreateTime = true;
    r.createTime = t;
  }
}

}  // namespace

std::optional<DosAttrib> ParseDosAttrib(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  const void* nul = size ? std::memchr(p, 0, size) : nullptr;
  const std::size_t textLen = nul ? static_cast<const unsigned char*>(nul) - p : size;
  if (!nul || textLen + 1 == size) return ParseHex(reinterpret_cast<const char*>(p), textLen);

  // NDR alignment counts from the first byte of the value. Every step is checked against the
  // value's size before it is taken, so no field is ever read past the end.
  const std::size_t versionAt = (textLen + 1 + 1) & ~std::size_t{1};
  if (versionAt > size || size - versionAt < 4) return std::nullopt;
  const std::uint32_t version = U16(p + versionAt);
  const std::uint32_t level = U16(p + versionAt + 2);
  if (version == 0xFFFF || version != level) return std::nullopt;
  const std::size_t bodyAt = (versionAt + 4 + 3) & ~std::size_t{3};
  if (bodyAt > size) return std::nullopt;
  const unsigned char* body = p + bodyAt;
  const std::size_t avail = size - bodyAt;

  DosAttrib r;
  switch (level) {
    case 1:  // attrib, ea_size, size, alloc_size, create_time, change_time
      if (avail < 40) return std::nullopt;
      r.hasAttrib = true;
      r.attrib = U32(body);
      TakeCreateTime(r, U64(body + 24));
      return r;
    case 2:  // flags, attrib, ...; its creation time is not trusted
      if (avail < 52) return std::nullopt;
      r.hasAttrib = true;
      r.attrib = U32(body + 4);
      return r;
    case 3:  // valid_flags, attrib, ea_size, size, alloc_size, create_time, change_time
    case 4:  // valid_flags, attrib, itime, create_time
    case 5: {  // valid_flags, attrib, create_time
      const std::size_t need = level == 3 ? 44 : level == 4 ? 24 : 16;
      const std::size_t createAt = level == 3 ? 28 : level == 4 ? 16 : 8;
      if (avail < need) return std::nullopt;
      const std::uint32_t valid = U32(body);
      if (valid & kValidAttrib) {
        r.hasAttrib = true;
        r.attrib = U32(body + 4);
      }
      if (valid & kValidCreateTime) TakeCreateTime(r, U64(body + createAt));
      return r;
    }
    default:
      return std::nullopt;
  }
}

std::string BuildDosAttrib(std::uint32_t attrib, FILETIME createTime) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", attrib);
  std::string s(hex);
  s.push_back('\0');
  while (s.size() % 2) s.push_back('\0');
  PutU16(s, 3);  // version
  PutU16(s, 3);  // union level
  while (s.size() % 4) s.push_back('\0');
  PutU32(s, kValidAttrib | kValidCreateTime);
  PutU32(s, attrib);
  PutU32(s, 0);   // ea_size
  PutU64(s, 0);   // size
  PutU64(s, 0);   // alloc_size
  PutU64(s, createTime);
  PutU64(s, 0);   // change_time
  return s;
}

}  // namespace velloran
