// libFuzzer target for ParseDosAttrib, the reader of the user.DOSATTRIB values any file's owner can
// write. Every input is parsed from a heap buffer of exactly its size, so AddressSanitizer reports
// any read past the value. A value that parses is written again in our own form, which must read
// back as the same word and creation time.
//
// `fuzz_dos_attrib --write-seeds DIR` writes one value of every form as a starting corpus and exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "platform/fs/dos_attrib.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_dos_attrib: %s\n", what);
  std::abort();
}

void WriteSeeds(const std::string& dir) {
  const std::string seeds[] = {
      "0x20",
      std::string("0x6\0", 4),
      velloran::BuildDosAttrib(0x2127, 130000000000000000ULL),
      velloran::BuildDosAttrib(0x2, 0),
      std::string("\0\0\1\0\1\0", 6),
      std::string("0x1234\0\0\1\0\1\0", 12) + std::string(40, '\x11'),
      std::string("0x2\0\2\0\2\0", 8) + std::string(52, '\x22'),
      std::string("\0\0\4\0\4\0\0\0\x11\0\0\0", 12) + std::string(20, '\x44'),
      std::string("\0\0\5\0\5\0\0\0\x11\0\0\0", 12) + std::string(12, '\x55'),
  };
  int i = 0;
  for (const std::string& s : seeds)
    std::ofstream(dir + "/seed-" + std::to_string(i++), std::ios::binary) << s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i + 1 < *argc; ++i)
    if (std::strcmp((*argv)[i], "--write-seeds") == 0) {
      WriteSeeds((*argv)[i + 1]);
      std::exit(0);
    }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::unique_ptr<std::uint8_t[]> value(new std::uint8_t[size]);
  if (size) std::memcpy(value.get(), data, size);
  const auto parsed = velloran::ParseDosAttrib(value.get(), size);
  if (!parsed) return 0;
  Check(!parsed->hasCreateTime || parsed->createTime != 0, "a creation time of 0 taken as set");
  const std::string again = velloran::BuildDosAttrib(parsed->attrib, parsed->createTime);
  const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[again.size()]);
  std::memcpy(copy.get(), again.data(), again.size());
  const auto back = velloran::ParseDosAttrib(copy.get(), again.size());
  Check(back.has_value(), "our own value does not parse");
  Check(back->hasAttrib && back->attrib == parsed->attrib, "the word changed in the round trip");
  Check(!back->bareText, "our own value read as bare text");
  Check(back->hasCreateTime == parsed->hasCreateTime && back->createTime == parsed->createTime,
        "the creation time changed in the round trip");
  return 0;
}
