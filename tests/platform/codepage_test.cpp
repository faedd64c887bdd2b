#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velloran {
namespace {

// "照片" in GBK: D5 D5 C6 AC; "A" trail byte example: 0x81 0x41 is a two-byte character.
const std::string kZhao = "\xD5\xD5";
const std::string kPian = "\xC6\xAC";

TEST(CodePage, BoundariesOfTwoAndFourByteCharacters) {
  const std::string s = "a" + kZhao + "\x81\x30\x81\x30" + "b";  // 1 + 2 + 4 + 1 bytes
  EXPECT_EQ(CharLength(s, 0), 1u);
  EXPECT_EQ(CharLength(s, 1), 2u);
  EXPECT_EQ(CharLength(s, 3), 4u);
  EXPECT_TRUE(IsCharBoundary(s, 3));
  EXPECT_FALSE(IsCharBoundary(s, 2));
  EXPECT_FALSE(IsCharBoundary(s, 5));
  EXPECT_TRUE(IsCharBoundary(s, 7));
}

TEST(CodePage, SearchNeverStartsOnTrailByteNorFoldsIt) {
  // 0x81 0x41 is one character whose trail byte is 'A'.
  const std::string s = "\x81\x41" "a";
  EXPECT_EQ(FindText(s, "A", 0, true), 2u);  // the trail 'A' is skipped, the real 'a' matches
  EXPECT_EQ(FindText(s, "a", 0, false), 2u);
  EXPECT_EQ(FindText("\x81\x61", "\x81\x41", 0, true), std::string::npos);  // trail not folded
  EXPECT_EQ(ReplaceAll("IMG_img_" + kZhao, "img_", "P", true), "PP" + kZhao);
  EXPECT_EQ(ReplaceAll("abc", "", "x", true), "abc");
  EXPECT_EQ(ReplaceFirst("aAa", "a", "b"), "bAa");
}

TEST(CodePage, ConvertsBothWaysWithoutLoss) {
  const std::string utf8 = "\xE7\x85\xA7\xE7\x89\x87";  // 照片
  EXPECT_EQ(CodePageFromUtf8(utf8), kZhao + kPian);
  EXPECT_EQ(Utf8FromCodePage(kZhao + kPian), utf8);
  const std::string emoji = "\xF0\x9F\x98\x80";  // outside GBK: a four-byte GB18030 sequence
  const auto cp = CodePageFromUtf8(emoji);
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(cp->size(), 4u);
  EXPECT_EQ(Utf8FromCodePage(*cp), emoji);
  EXPECT_FALSE(CodePageFromUtf8("\xFF\xFE").has_value());  // invalid UTF-8 is refused, not mangled
}

std::string Utf8(char32_t cp) {
  if (cp < 0x80) return std::string(1, char(cp));
  if (cp < 0x800) return {char(0xC0 | cp >> 6), char(0x80 | (cp & 0x3F))};
  if (cp < 0x10000)
    return {char(0xE0 | cp >> 12), char(0x80 | (cp >> 6 & 0x3F)), char(0x80 | (cp & 0x3F))};
  return {char(0xF0 | cp >> 18), char(0x80 | (cp >> 12 & 0x3F)), char(0x80 | (cp >> 6 & 0x3F)),
          char(0x80 | (cp & 0x3F))};
}

// Code page 936's euro byte, the private-use code points glibc's GB18030 refuses with their
// GB18030-2005 codes, and the characters glibc gives those two-byte codes to, which keep their own
// four-byte codes: each way, also as file names.
TEST(CodePage, OwnMappingsRoundTrip) {
  const struct {
    char32_t cp;
    const char* bytes;
  } cases[] = {
      {0x20AC, "\x80"},
      {0xE78D, "\xA6\xD9"}, {0xE78E, "\xA6\xDA"}, {0xE78F, "\xA6\xDB"}, {0xE790, "\xA6\xDC"},
      {0xE791, "\xA6\xDD"}, {0xE792, "\xA6\xDE"}, {0xE793, "\xA6\xDF"}, {0xE794, "\xA6\xEC"},
      {0xE795, "\xA6\xED"}, {0xE796, "\xA6\xF3"}, {0xE816, "\xFE\x51"}, {0xE817, "\xFE\x52"},
      {0xE818, "\xFE\x53"}, {0xE81E, "\xFE\x59"}, {0xE826, "\xFE\x61"}, {0xE82B, "\xFE\x66"},
      {0xE82C, "\xFE\x67"}, {0xE831, "\xFE\x6C"}, {0xE832, "\xFE\x6D"}, {0xE83B, "\xFE\x76"},
      {0xE843, "\xFE\x7E"}, {0xE854, "\xFE\x90"}, {0xE855, "\xFE\x91"}, {0xE864, "\xFE\xA0"},
      {0xFE10, "\x84\x31\x82\x36"}, {0xFE19, "\x84\x31\x83\x35"}, {0x9FB4, "\x82\x35\x90\x37"},
      {0x9FBB, "\x82\x35\x91\x34"}, {0x20087, "\x95\x32\x90\x31"}, {0x241FE, "\x96\x35\xB6\x30"},
  };
  for (const auto& c : cases) {
    const std::string utf8 = Utf8(c.cp);
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << std::uppercase << unsigned(c.cp));
    EXPECT_EQ(CodePageFromUtf8(utf8), c.bytes);
    EXPECT_EQ(Utf8FromCodePage(c.bytes), utf8);
    EXPECT_EQ(CodePageFromFsName("IMG_" + utf8 + ".jpg"), "IMG_" + std::string(c.bytes) + ".jpg");
    EXPECT_EQ(FsNameFromCodePage("IMG_" + std::string(c.bytes) + ".jpg"), "IMG_" + utf8 + ".jpg");
  }
}

// The own mappings amid text glibc converts, and where they sit as characters.
TEST(CodePage, OwnMappingsAmidOtherText) {
  // a, U+20AC, U+7167, U+E78D, U+FE10, b, U+E864
  const std::string utf8 = "a\xE2\x82\xAC\xE7\x85\xA7\xEE\x9E\x8D\xEF\xB8\x90" "b\xEE\xA1\xA4";
  const std::string cp = "a\x80\xD5\xD5\xA6\xD9\x84\x31\x82\x36" "b\xFE\xA0";
  EXPECT_EQ(CodePageFromUtf8(utf8), cp);
  EXPECT_EQ(Utf8FromCodePage(cp), utf8);
  EXPECT_EQ(CharLength(cp, 1), 1u);  // the euro is one byte, as in code page 936
  EXPECT_TRUE(IsCharBoundary(cp, 2));
  EXPECT_EQ(FindText(cp, "\xA6\xD9", 0, false), 4u);
  // GB18030's euro code still reads as the euro sign; it is written back as 0x80.
  EXPECT_EQ(Utf8FromCodePage("\xA2\xE3"), "\xE2\x82\xAC");
  // Broken text around them is refused as before.
  EXPECT_FALSE(CodePageFromUtf8("\xE2\x82\xAC\xEE\x9E").has_value());
  EXPECT_FALSE(CodePageFromUtf8("\xFF\xEE\x9E\x8D").has_value());
  EXPECT_FALSE(Utf8FromCodePage("\x80\xA6").has_value());
  EXPECT_FALSE(Utf8FromCodePage("\xA6\xD9\x81\x30").has_value());
}

// Every Unicode code point converts and comes back unchanged, each of them a name of its own.
TEST(CodePage, EveryCodePointRoundTrips) {
  int failures = 0;
  for (char32_t cp = 0x80; cp <= 0x10FFFF && failures < 10; ++cp) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    const std::string utf8 = Utf8(cp);
    const std::optional<std::string> bytes = CodePageFromUtf8(utf8);
    const std::optional<std::string> back = bytes ? Utf8FromCodePage(*bytes) : std::nullopt;
    if (back != utf8) {
      ADD_FAILURE() << "U+" << std::hex << std::uppercase << unsigned(cp);
      ++failures;
    }
  }
}

}  // namespace
}  // namespace velloran
