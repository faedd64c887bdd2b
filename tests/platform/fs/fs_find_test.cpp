/*
 * Pins down how names and directory entries look through the file layer: which names a wildcard
 * accepts, how two names order, which attribute word an entry gets, and what a find loop returns.
 * The name tests are tables that touch no disk. The others build a fresh temporary folder, set
 * modes, extended attributes or times on it, then read it back through `DirReader` or `FindFirst`.
 * Entries are compared as a sorted map or list, because a directory yields them in no fixed order.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "platform/codepage.h"
#include "platform/fs/fs.h"
#include "tests/temp_dir.h"

namespace velloran {
namespace {

using test::TempDir;

TEST(NamePattern, WindowsWildcards) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.jpg", "a.JPG", true},
      {"*.jpg", "a.jpg.txt", false},
      {"*.jpg", ".jpg", true},
      {"*.*", "README", true},
      {"*", "a.b.c", true},
      {"a.*", "a", true},
      {"a.*", "ab", false},
      {"a*.*", "abc", true},
      {"?.jpg", "ab.jpg", false},
      {"?.jpg", "中.jpg", true},
      {"??.jpg", "中.jpg", false},
      {"a?c", "A c", true},
      {"*b*b", "abcb", true},
      {"*b*b", "abc", false},
      {"IMG_*", "img_0001.jpg", true},
      {"文*", "文件.txt", true},
      // "A" (0x41) is also a trail byte of some double-byte characters; it never matches there.
      {"*A*", "\x81" "A", false},
      {"*a", "\x81" "A", false},
      {"a*b", "a*b", true},
      {"a?b", "a?b", true},
      {"s/*.jpg", "s", false},
      {"", "a", false},
      {" *.png", "b.png", false},
      {" *.png", " b.png", true},
  };
  for (const Case& c : cases) {
    // Matching runs on code-page text. A name that does not convert, such as the lone bytes 0x81
    // 0x41, is passed as it stands, which lets the table hold raw double-byte sequences.
    const std::string pattern = CpText(c.pattern), name = CodePageFromUtf8(c.name).value_or(c.name);
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(NamePattern(pattern).Matches(name), c.match);
  }
  const NamePattern suffix("*.jpg");
  EXPECT_TRUE(suffix.NativeTestable());
  // The native form takes the UTF-8 bytes and their count: three for `中` plus four for `.JpG` make
  // 7. A pattern with `?` or a non-ASCII character does not qualify for it.
  EXPECT_TRUE(suffix.MatchesNative("\xe4\xb8\xad.JpG", 7));
  EXPECT_FALSE(NamePattern("?.jpg").NativeTestable());
  EXPECT_FALSE(NamePattern("*中.jpg").NativeTestable());
}

TEST(NtfsNameCompare, UpperCasedUtf16Units) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"IMG_0001.jpg", "IMG_0002.jpg", -1},
      {"a", "a1", -1},                     // a name before the longer one it starts
      {"abc.JPG", "ABC.jpg", 0},           // case twins
      {"a.jpg", "_x.jpg", -1},             // upper-cased: 'A' (0x41) before '_' (0x5F)
      {"Z.jpg", "照片.jpg", -1},           // ASCII before Chinese
      {"IMG_照", "IMG_Z", 1},              // the same after a shared ASCII start
      {"照片", "风景", -1},                // U+7167 before U+98CE
      {"\xc3\xa4", "\xc3\x84", 0},         // ä and Ä
      {"\xe7\x85\xa7", "\xf0\x9f\x93\xb7", -1},  // a surrogate pair (U+1F4F7) after U+7167
      {"\xf0\x9f\x93\xb7", "\xef\xbd\x9a", -1},  // ... and before U+FF5A (upper U+FF3A)
      {"\xff", "\xef\xbd\x9a", 1},         // a byte that is no UTF-8 after every unit
      {"", "a", -1},
  };
  for (const Case& c : cases) {
    // Only the sign of the result is compared, so its size is free. Swapping the arguments must
    // negate it, and `NtfsNameLess` must agree with it.
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(NtfsNameCompare(c.a, std::strlen(c.a), c.b, std::strlen(c.b))), c.order) << c.a << " / " << c.b;
    EXPECT_EQ(sign(NtfsNameCompare(c.b, std::strlen(c.b), c.a, std::strlen(c.a))), -c.order) << c.b << " / " << c.a;
    EXPECT_EQ(NtfsNameLess(c.a, std::strlen(c.a), c.b, std::strlen(c.b)), c.order < 0) << c.a << " / " << c.b;
  }
}

std::map<std::string, int> ReadAttributes(const std::string& folder) {
  DirReader r;
  EXPECT_TRUE(r.Open(folder));
  std::map<std::string, int> out;
  while (r.Next()) {
    const auto name = r.Name();
    // Names that do not convert share the key `<bad>`, so a folder read this way should hold at
    // most one.
    out[name ? *name : "<bad>"] = static_cast<int>(r.Attributes());
  }
  return out;
}

TEST(DirReader, AttributeWordFromTypeModeAndVolume) {
  TempDir dir;
  dir.Write("plain.txt");
  dir.Write(".hidden");
  const std::string ro = dir.Write("ro.txt");
  chmod(ro.c_str(), 0444);
  const std::string sys = dir.Write("sys.txt");
  // As an array, `hex` has size 4, so the stored value includes the closing NUL.
  const char hex[] = "0x6";
  ASSERT_EQ(setxattr(sys.c_str(), "user.DOSATTRIB", hex, sizeof hex, 0), 0);
  // The level-3 blob: its body's word wins over the hex text.
  std::string blob("0x20\0\0\3\0\3\0\0\0", 12);
  // The attribute word sits at offset 4 of the body, low byte first: 0x21, 0x01 reads as 0x121.
  // The text in front says 0x20, so the result shows which one was used.
  const unsigned char body[] = {0x11, 0, 0, 0, 0x21, 0x01, 0, 0};
  blob.append(reinterpret_cast<const char*>(body), sizeof body);
  blob.append(40, '\0');
  const std::string tmp = dir.Write("tmp.txt");
  ASSERT_EQ(setxattr(tmp.c_str(), "user.DOSATTRIB", blob.data(), blob.size(), 0), 0);
  // A value longer than the first read asks for is read whole all the same.
  const std::string longer = dir.Write("long.txt");
  const std::string padded = blob + std::string(600, '\0');
  ASSERT_EQ(setxattr(longer.c_str(), "user.DOSATTRIB", padded.data(), padded.size(), 0), 0);
  const std::string zero = dir.Write("zero.txt");
  ASSERT_EQ(setxattr(zero.c_str(), "user.DOSATTRIB", "0x0", 4, 0), 0);
  dir.Mkdir("sub");
  dir.Mkdir(".hdir");
  const std::string rodir = dir.Mkdir("rodir");
  ASSERT_EQ(setxattr(rodir.c_str(), "user.DOSATTRIB", "0x11", 5, 0), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("sub", (dir / "link").c_str()), 0);
  dir.Write("bad\xff");

  // A stored word replaces the defaults: `sys.txt` is 0x6 without the archive bit 0x20, and a
  // stored zero reads as 0x80. Without one, a leading dot adds 0x2 and a read-only mode adds 0x1.
  // The link reports 0x400, not its target's 0x10.
  const std::map<std::string, int> want = {
      {".", 0x10},         {"..", 0x10},       {".hdir", 0x12},     {".hidden", 0x22},
      {"<bad>", 0x20},     {"fifo", 0x40},     {"link", 0x400},     {"long.txt", 0x121},  {"plain.txt", 0x20},
      {"ro.txt", 0x21},    {"rodir", 0x11},    {"sub", 0x10},       {"sys.txt", 0x6},
      {"tmp.txt", 0x121},  {"zero.txt", 0x80},
  };
  EXPECT_EQ(ReadAttributes(dir.Path()), want);
}

TEST(FindFirst, RecordsMatchesAndFilters) {
  TempDir dir;
  const std::string a = dir.Write("a.jpg", "12345");
  // The 700 ns become 7 in the expected write time, which counts 100 ns steps from 1601;
  // 116444736000000000 such steps lead up to 1970.
  const timespec times[2] = {{1'000'000'000, 0}, {1'100'000'000, 700}};  // access, write
  ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  dir.Write(".h.jpg");
  dir.Mkdir("d.jpg");
  dir.Write("b.png");

  struct Case {
    int attr;
    std::vector<std::string> names;
  };
  // Keep each list in byte order, since the names found are sorted before the comparison.
  const Case cases[] = {
      {faAnyFile, {".h.jpg", "a.jpg", "d.jpg"}},
      {faArchive, {"a.jpg"}},  // hidden and directory entries only when asked for
      {faArchive | faDirectory, {"a.jpg", "d.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attr);
    TSearchRec rec;
    std::vector<std::string> names;
    for (int rc = FindFirst(dir / "*.JPG", c.attr, rec); rc == 0; rc = FindNext(rec)) {
      names.push_back(rec.Name);
      if (rec.Name == "a.jpg") {
        EXPECT_EQ(rec.Size, 5);
        EXPECT_EQ(rec.Attr, 0x20);
        EXPECT_EQ(rec.LastAccessTime, 116444736000000000ULL + 1'000'000'000ULL * 10'000'000);
        EXPECT_EQ(rec.LastWriteTime, 116444736000000000ULL + 1'100'000'000ULL * 10'000'000 + 7);
        // `utimensat` cannot set a creation time, so only a nonzero value can be expected.
        EXPECT_NE(rec.CreationTime, 0u);
      }
    }
    FindClose(rec);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
  }
  TSearchRec rec;
  // An existing folder without a match and a missing folder give different error codes.
  EXPECT_EQ(FindFirst(dir / "*.gif", faAnyFile, rec), static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FindFirst(dir / "missing/*.*", faAnyFile, rec), static_cast<int>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace velloran
