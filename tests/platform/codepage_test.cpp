#include "platform/codepage.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velloran
