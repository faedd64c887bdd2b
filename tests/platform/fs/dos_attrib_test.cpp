#include "platform/fs/dos_attrib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace velloran {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(DosAttribTest, ReadsEveryFormSambaReads) {
  struct Case {
    const char* name;
    std::string value;
    bool parses;
    std::uint32_t attrib;
    FILETIME create;
  };
  const std::string level5 = Bytes({0x00, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00,
                                    0x21, 0x00, 0x00, 0x00, 0xf5, 0xe4, 0xd3, 0xc2, 0xb1, 0xa0, 0xd9, 0x01});
  // Level 4: valid_flags, attrib, itime, create_time.
  const std::string level4 =
      Bytes({0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
             1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0x01});
  // Level 1 after "0x1234": one pad byte, version at 8, body at 12.
  std::string level1 = std::string("0x1234\0", 7) + Bytes({0, 1, 0, 1, 0}) +
                       Bytes({0x34, 0x12, 0, 0}) + std::string(20, '\0') +
                       Bytes({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x01}) + std::string(8, '\0');
  // Level 2 keeps its attribute but its creation time is not trusted.
  std::string level2 = std::string("0x2\0", 4) + Bytes({2, 0, 2, 0}) + Bytes({0, 0, 0, 0, 0x06, 0, 0, 0}) +
                       std::string(32, '\0') + Bytes({1, 1, 1, 1, 1, 1, 1, 1}) + std::string(4, '\0');
  // Level 3 whose valid flags hold neither the attribute nor the creation time.
  std::string level3NoFlags = BuildDosAttrib(0x27, 130000000000000000ULL);
  level3NoFlags[12] = 0;
  const Case cases[] = {
      {"hex without NUL", "0x20", true, 0x20, 0},
      {"hex with NUL (Wine writes none, Samba one)", std::string("0x22\0", 5), true, 0x22, 0},
      {"our level 3", BuildDosAttrib(0x2127, 130000000000000000ULL), true, 0x2127, 130000000000000000ULL},
      {"level 3 without valid flags", level3NoFlags, true, 0, 0},
      {"Samba 4.17 level 5", level5, true, 0x21, 0x01d9a0b1c2d3e4f5ULL},
      {"level 4", level4, true, 0x02, 0x01dcba9876543210ULL},
      {"level 1", level1, true, 0x1234, 0x0122334455667788ULL},
      {"level 2", level2, true, 0x06, 0},
      {"level 5 cut short", level5.substr(0, 20), false, 0, 0},
      {"version 0xFFFF in a blob", Bytes({0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0}) + std::string(16, '\0'), false, 0, 0},
      {"version and level differ", Bytes({0, 0, 5, 0, 4, 0, 0, 0}) + std::string(24, '\0'), false, 0, 0},
      {"unknown level", Bytes({0, 0, 9, 0, 9, 0, 0, 0}) + std::string(64, '\0'), false, 0, 0},
      {"not hex", "hello", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ParseDosAttrib(c.value.data(), c.value.size());
    ASSERT_EQ(r.has_value(), c.parses);
    if (!r) continue;
    EXPECT_EQ(r->attrib, c.attrib);
    EXPECT_EQ(r->hasCreateTime, c.create != 0);
    EXPECT_EQ(r->createTime, c.create);
  }
}

// Every prefix of every form, and the value that ends right after its version and level (empty
// text, version 1, level 1), parsed from a buffer of exactly its size and from one followed by
// other bytes: the result never depends on a byte past the value. (Under AddressSanitizer the
// exact-size buffer also catches the read itself.)
TEST(DosAttribTest, ReadsNothingPastTheValue) {
  const std::string cutAfterLevel = Bytes({0x00, 0x00, 0x01, 0x00, 0x01, 0x00});
  EXPECT_FALSE(ParseDosAttrib(cutAfterLevel.data(), cutAfterLevel.size()).has_value());
  const std::vector<std::string> values = {
      cutAfterLevel,
      BuildDosAttrib(0x2127, 130000000000000000ULL),
      BuildDosAttrib(0x2, 0),
      std::string("0x1234\0", 7) + Bytes({0, 1, 0, 1, 0}) + std::string(40, '\x11'),
      std::string("0x2\0", 4) + Bytes({2, 0, 2, 0}) + std::string(52, '\x22'),
      Bytes({0, 0, 4, 0, 4, 0, 0, 0}) + std::string(24, '\x44'),
      Bytes({0, 0, 5, 0, 5, 0, 0, 0}) + std::string(16, '\x55'),
      std::string("0x20\0", 5),
  };
  for (const std::string& value : values) {
    for (std::size_t n = 0; n <= value.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "value of " << value.size() << " bytes, first " << n);
      const std::unique_ptr<unsigned char[]> exact(new unsigned char[n ? n : 1]);
      std::memcpy(exact.get(), value.data(), n);
      const auto alone = ParseDosAttrib(exact.get(), n);
      for (const char filler : {'\0', '\xA5'}) {
        std::string longer = value.substr(0, n) + std::string(64, filler);
        const auto followed = ParseDosAttrib(longer.data(), n);
        ASSERT_EQ(followed.has_value(), alone.has_value());
        if (!alone) continue;
        EXPECT_EQ(followed->hasAttrib, alone->hasAttrib);
        EXPECT_EQ(followed->attrib, alone->attrib);
        EXPECT_EQ(followed->hasCreateTime, alone->hasCreateTime);
        EXPECT_EQ(followed->createTime, alone->createTime);
      }
    }
  }
}

// Wine writes bare hex text and keeps read-only in the mode bits; Samba writes its versioned blob.
TEST(DosAttribTest, TellsBareTextFromTheVersionedBlob) {
  const std::string wine = "0x6";
  const std::string samba = BuildDosAttrib(0x6, 0);
  EXPECT_TRUE(ParseDosAttrib(wine.data(), wine.size())->bareText);
  EXPECT_TRUE(ParseDosAttrib("0x6\0", 4)->bareText);
  EXPECT_FALSE(ParseDosAttrib(samba.data(), samba.size())->bareText);
}

TEST(DosAttribTest, WritesLevelThreeWithHexPrefix) {
  // Byte for byte what Samba 3.5-4.10 writes for attrib 0x20 (56 bytes).
  const std::string expected =
      std::string("0x20\0", 5) + Bytes({0, 3, 0, 3, 0, 0, 0, 0x11, 0, 0, 0, 0x20, 0, 0, 0}) +
      std::string(20, '\0') + Bytes({0xf5, 0xe4, 0xd3, 0xc2, 0xb1, 0xa0, 0xd9, 0x01}) + std::string(8, '\0');
  EXPECT_EQ(BuildDosAttrib(0x20, 0x01d9a0b1c2d3e4f5ULL), expected);
  // "0x2" plus NUL is 4 bytes: no pad before the version, body at 8.
  const std::string shortHex = BuildDosAttrib(0x2, 0);
  EXPECT_EQ(shortHex.substr(0, 12), std::string("0x2\0\3\0\3\0\x11\0\0\0", 12));
  EXPECT_EQ(shortHex.size(), 52u);
}

}  // namespace
}  // namespace velloran
