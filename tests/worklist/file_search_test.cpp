#include "worklist/file_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs/fs.h"
#include "platform/path.h"
#include "platform/pump.h"
#include "tests/platform/fs/ntfs_volume.h"
#include "tests/temp_dir.h"
#include "tests/worklist/aged_tree.h"
#include "engine/batch_run.h"
#include "tests/engine/fake_run_host.h"
#include "tests/worklist/fake_search_host.h"
#include "worklist/read_ahead.h"

namespace velloran {
namespace {

using test::Entries;
using test::FakeSearchHost;
using test::TempDir;
using Strings = std::vector<std::string>;

void SetDosAttrib(const std::string& path, const char* hex) {
  ASSERT_EQ(setxattr(path.c_str(), "user.DOSATTRIB", hex, std::strlen(hex) + 1, 0), 0) << path;
}

void SetMtime(const std::string& path, std::int64_t unixSeconds) {
  const timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Runs the search twice from the same start: once reading every folder on this thread, once with
// folders read ahead on worker threads. Both must give the same lists entry by entry, the same
// counters, extents, messages and reads of the controls. The host is left as the second run left it.
void SearchBothWays(FakeSearchHost& host) {
  // Listings read ahead are used only for folders that did not change a moment ago.
  for (const std::string& root : SplitText(host.folder, ";").value_or(Strings{})) test::AgeFolders(root);
  FakeSearchHost plain = host;
  RunSearch(plain, SearchOptions{0});
  RunSearch(host, SearchOptions{4});
  EXPECT_EQ(Entries(host.files), Entries(plain.files));
  EXPECT_EQ(Entries(host.dirs), Entries(plain.dirs));
  EXPECT_EQ(host.fileCount, plain.fileCount);
  EXPECT_EQ(host.dirCount, plain.dirCount);
  EXPECT_EQ(host.filesExtent, plain.filesExtent);
  EXPECT_EQ(host.dirsExtent, plain.dirsExtent);
  EXPECT_EQ(host.messages, plain.messages);
  EXPECT_EQ(host.searchingStates, plain.searchingStates);
  EXPECT_EQ(host.folderReads, plain.folderReads);
  EXPECT_EQ(host.stop, plain.stop);
}

Strings Sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The example tree: p holds a.jpg, b.png and s; s holds c.jpg and t; t holds d.jpg.
class ExampleTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"p/a.jpg", "p/b.png", "p/s/c.jpg", "p/s/t/d.jpg"}) dir.Write(f);
    p = dir / "p";
    host.folder = p;
    host.types = "*.jpg;*.png";
  }
  TempDir dir;
  std::string p;
  FakeSearchHost host;
};

TEST_F(ExampleTree, FilesPreOrderDirsPostOrderOncePerType) {
  host.filesWidth = host.dirsWidth = 10;
  host.files.Append("old entry");
  host.dirs.Append("old dir");
  SearchBothWays(host);
  EXPECT_EQ(Entries(host.files), (Strings{p + "/a.jpg", p + "/s/c.jpg", p + "/s/t/d.jpg", p + "/b.png"}));
  EXPECT_EQ(Entries(host.dirs), (Strings{p + "/s/t", p + "/s", p + "/s/t", p + "/s"}));
  EXPECT_EQ(host.fileCount, 4);
  EXPECT_EQ(host.dirCount, 4);
  EXPECT_EQ(host.searchingStates, (std::vector<bool>{true, false}));
  EXPECT_TRUE(host.messages.empty());
  // The widest text sets the extent: "/s/t/d.jpg" below the root.
  EXPECT_EQ(host.filesExtent, static_cast<int>((p + "/s/t/d.jpg").size()) * 7);
  EXPECT_EQ(host.dirsExtent, static_cast<int>((p + "/s/t").size()) * 7);
}

TEST_F(ExampleTree, WithoutSubfoldersOnlyTheRoot) {
  host.sub = false;
  SearchBothWays(host);
  EXPECT_EQ(Entries(host.files), (Strings{p + "/a.jpg", p + "/b.png"}));
  EXPECT_TRUE(Entries(host.dirs).empty());
  EXPECT_EQ(host.dirCount, 0);
  // An extent is only widened, never narrowed below the list's width.
  host.filesWidth = 5000;
  host.filesExtent = -1;
  SearchBothWays(host);
  EXPECT_EQ(host.filesExtent, -1);
}

TEST_F(ExampleTree, TypePiecesAndFolderLists) {
  dir.Write("p/ b.png");
  dir.Write("q/e.jpg");
  const std::string q = dir / "q";
  struct Case {
    std::string folders, types;
    Strings files, dirs;
  };
  const Case cases[] = {
      // A blank after ";" stays in front of the next pattern.
      {p, "*.jpg; *.png", {p + "/a.jpg", p + "/s/c.jpg", p + "/s/t/d.jpg", p + "/ b.png"},
       {p + "/s/t", p + "/s", p + "/s/t", p + "/s"}},
      // Empty pieces are passed over, in types and in folders.
      {p + ";;" + q, ";*.png;;", {p + "/b.png", p + "/ b.png"}, {p + "/s/t", p + "/s"}},
      {" ;" + q + " ; ", "*.jpg", {q + "/e.jpg"}, {}},
      {"; ;", "*.jpg", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folders + " | " + c.types);
    host.folder = c.folders;
    host.types = c.types;
    SearchBothWays(host);
    // Within one folder the file system's order decides, so the files are compared as sets.
    EXPECT_EQ(Sorted(Entries(host.files)), Sorted(c.files));
    EXPECT_EQ(Entries(host.dirs), c.dirs);
    EXPECT_EQ(host.fileCount, static_cast<int>(c.files.size()));
    EXPECT_EQ(host.dirCount, static_cast<int>(c.dirs.size()));
  }
}

TEST(FileSearch, ValidationMessagesChangeNothing) {
  TempDir dir;
  dir.Write("a.jpg");
  FakeSearchHost host;
  host.files.Append("kept");
  host.folder = dir.Path();
  host.types = " \t ";
  SearchBothWays(host);
  host.types = "*.jpg";
  host.folder = "\n ";
  SearchBothWays(host);
  EXPECT_EQ(host.messages, (Strings{CpText("文件类型为空,请设置好后再试！"), CpText("请先选择查找文的目录后再试！")}));
  EXPECT_EQ(Entries(host.files), (Strings{"kept"}));
  EXPECT_TRUE(host.searchingStates.empty());
}

TEST(FileSearch, SplitTextTrimsAndDropsEmptyPieces) {
  EXPECT_FALSE(SplitText("", ";"));
  EXPECT_FALSE(SplitText("a", ""));
  EXPECT_EQ(*SplitText(" a ;; b;\x01;c ", ";"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(*SplitText(" ; ", ";"), Strings{});
  EXPECT_EQ(*SplitText("a::b", "::"), (Strings{"a", "b"}));
}

TEST(FileSearch, SizeBoundsInclusiveAndLargeFiles) {
  TempDir dir;
  dir.Write("zero.jpg", "");
  dir.Write("k1000.jpg", std::string(1000, 'x'));
  dir.Write("k1001.jpg", std::string(1001, 'x'));
  const std::string big = dir / "big.jpg";
  {
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);  // 3 GiB, sparse
    close(fd);
  }
  FakeSearchHost host;
  host.folder = dir.Path();
  host.sizeFilter = true;
  struct Case {
    const char *min, *max;
    Strings names;
  };
  const Case cases[] = {
      {"0", "1000", {"k1000.jpg", "zero.jpg"}},
      {"1000", "1001", {"k1000.jpg", "k1001.jpg"}},
      {" 1001 ", "2147483647", {"k1001.jpg"}},  // 3 GiB lies above every 32-bit bound
      {"1000.9", "-5", {}},
      {"-2147483648", "0", {"zero.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.min) + ".." + c.max);
    host.settings.minText = c.min;
    host.settings.maxText = c.max;
    SearchBothWays(host);
    Strings names;
    for (const auto& e : Entries(host.files)) names.push_back(e.substr(dir.Path().size() + 1));
    EXPECT_EQ(Sorted(names), c.names);
    EXPECT_TRUE(host.messages.empty());
  }
  host.sizeFilter = false;
  host.settings.minText = "12a";
  SearchBothWays(host);
  EXPECT_EQ(host.files.Count(), 4);  // bounds not used while the filter is off
  EXPECT_TRUE(host.messages.empty());
}

TEST(FileSearch, BadBoundStopsWithOneMessageAndKeepsWhatWasFound) {
  TempDir dir;
  dir.Write("a.jpg");
  dir.Write("s/b.jpg");
  dir.Write("s/t/c.jpg");
  FakeSearchHost host;
  host.folder = dir.Path() + ";" + dir.Path();
  host.settings.maxText = "99999";
  // The bound turns bad when the search reaches s/t (the third folder read).
  host.onFolder = [](FakeSearchHost& h) {
    h.sizeFilter = true;
    if (h.folderReads == 3) h.settings.maxText = "12a";
  };
  SearchBothWays(host);
  EXPECT_EQ(host.messages, (Strings{"'12a' " + CpText("不是有效的整数")}));
  EXPECT_EQ(Entries(host.files), (Strings{dir / "a.jpg", dir / "s/b.jpg"}));
  EXPECT_EQ(Entries(host.dirs), (Strings{dir / "s/t", dir / "s"}));
  EXPECT_EQ(host.folderReads, 3);
  EXPECT_EQ(host.fileCount, 2);
  EXPECT_EQ(host.dirCount, 2);
  EXPECT_EQ(host.searchingStates, (std::vector<bool>{true, false}));

  EXPECT_EQ(ParseSizeBound("2147483648"), std::nullopt);
  EXPECT_EQ(ParseSizeBound("-2147483649"), std::nullopt);
  EXPECT_EQ(ParseSizeBound("$10"), std::nullopt);
  EXPECT_EQ(ParseSizeBound(""), std::nullopt);
  EXPECT_EQ(ParseSizeBound("-7.9"), -7);
}

TEST(FileSearch, AFailureInsideStillEndsIdle) {
  TempDir dir;
  dir.Write("a.jpg");
  FakeSearchHost host;
  host.folder = dir.Path();
  host.onFolder = [](FakeSearchHost&) { throw std::runtime_error("the window failed"); };
  for (const int workers : {0, 4}) {
    SCOPED_TRACE(workers);
    host.searchingStates.clear();
    host.fileCount = -1;
    EXPECT_THROW(RunSearch(host, SearchOptions{workers}), std::runtime_error);
    EXPECT_EQ(host.searchingStates, (std::vector<bool>{true, false}));
    EXPECT_EQ(host.fileCount, 0);
  }
}

TEST(FileSearch, DateFilterComparesLocalDays) {
  setenv("TZ", "CST-8", 1);  // UTC+8, no daylight saving
  tzset();
  // Now: 2025-12-20 10:00 local = 02:00 UTC.
  SetClock([] { return UtcInstant{1766196000, 0}; });
  TempDir dir;
  struct Stamp {
    const char* name;
    std::int64_t seconds;
  };
  const Stamp stamps[] = {
      {"yesterday_2359.jpg", 1766159999},  // 2025-12-19 23:59:59 local = 15:59:59 UTC
      {"today_0000.jpg", 1766160000},
      {"today_2359.jpg", 1766246399},
      {"tomorrow_0000.jpg", 1766246400},
  };
  for (const Stamp& s : stamps) SetMtime(dir.Write(s.name), s.seconds);
  FakeSearchHost host;
  host.folder = dir.Path();
  host.dateFilter = true;
  const TDateTime today = EncodeDate(2025, 12, 20);
  struct Case {
    int kind;
    TDateTime first, last;
    Strings names;
  };
  const Case cases[] = {
      {0, today + 0.99, today + 0.01, {"today_0000.jpg", "today_2359.jpg"}},
      {-1, today - 1, today - 1, {"yesterday_2359.jpg"}},  // a typed kind uses the last-write time
      {2, today, today + 1, {"today_0000.jpg", "today_2359.jpg", "tomorrow_0000.jpg"}},
      {0, today + 1, today, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    host.settings.dateKind = c.kind;
    host.settings.dtMin = c.first;
    host.settings.dtMax = c.last;
    SearchBothWays(host);
    Strings names;
    for (const auto& e : Entries(host.files)) names.push_back(e.substr(dir.Path().size() + 1));
    EXPECT_EQ(Sorted(names), c.names);
  }
  ResetClock();
}

TEST(FileSearch, AttributeSetsDecideWhatIsListedAndEntered) {
  TempDir dir;
  const std::string hiddenSys = dir.Write("hs.jpg");
  SetDosAttrib(hiddenSys, "0x6");
  dir.Write(".dot.jpg");
  const std::string readOnly = dir.Write("ro.jpg");
  chmod(readOnly.c_str(), 0444);
  // Files' own words are read in folders with a word (as every folder Samba makes has) and in
  // folders without one alike.
  SetDosAttrib(dir.Mkdir("share"), "0x10");
  SetDosAttrib(dir.Write("share/compressed.jpg"), "0x820");
  SetDosAttrib(dir.Write("share/temporary.jpg"), "0x120");
  SetDosAttrib(dir.Write("share/shown.jpg"), "0x21");
  SetDosAttrib(dir.Write("compressed.jpg"), "0x820");
  SetDosAttrib(dir.Write("plain/offline.jpg"), "0x1020");
  SetDosAttrib(dir.Write("plain/temporary.jpg"), "0x120");
  dir.Write("x.jpg/inner.jpg");  // a folder whose name matches
  dir.Write(".hidden/h.jpg");
  dir.Write("rodir/r.jpg");
  SetDosAttrib(dir / "rodir", "0x11");
  dir.Write("archdir/a.jpg");
  SetDosAttrib(dir / "archdir", "0x30");
  dir.Write("sysdir/s.jpg");
  SetDosAttrib(dir / "sysdir", "0x2014");
  ASSERT_EQ(mkfifo((dir / "fifo.jpg").c_str(), 0644), 0);
  ASSERT_EQ(symlink("hs.jpg", (dir / "link.jpg").c_str()), 0);
  ASSERT_EQ(symlink(".", (dir / "loop").c_str()), 0);
  dir.Write("bad\xff.jpg");  // not UTF-8: skipped, never mangled
  dir.Write("a*b?.jpg");

  // As the only type, and as a later type, whose words the first walk leaves to its own walk.
  for (const char* types : {"*.jpg", "*.txt;*.jpg"}) {
    FakeSearchHost host;
    host.folder = dir.Path();
    host.types = types;
    SearchBothWays(host);
    EXPECT_EQ(Sorted(Entries(host.files)),
              Sorted({dir / ".dot.jpg", dir / ".hidden/h.jpg", dir / "a*b?.jpg", hiddenSys, readOnly,
                      dir / "share/shown.jpg", dir / "sysdir/s.jpg", dir / "x.jpg/inner.jpg"}))
        << types;
  }
  FakeSearchHost host;
  host.folder = dir.Path();
  SearchBothWays(host);
  EXPECT_EQ(Sorted(Entries(host.dirs)),
            Sorted({dir / ".hidden", dir / "plain", dir / "share", dir / "sysdir", dir / "x.jpg"}));
}

TEST(FileSearch, PatternsAndCodePageNames) {
  TempDir dir;
  dir.Write("中.jpg");
  dir.Write("中文.JPG");
  dir.Write("ab.jpg");
  dir.Write("axxb.jpg");
  dir.Write("a*b.jpg");
  dir.Write("README");
  FakeSearchHost host;
  host.folder = dir.Path();
  host.sub = false;
  struct Case {
    const char* types;
    Strings names;
  };
  const Case cases[] = {
      {"?.jpg", {"中.jpg"}},  // one double-byte character is one "?"
      {"*.jpg", {"a*b.jpg", "ab.jpg", "axxb.jpg", "中.jpg", "中文.JPG"}},
      {"a*b.jpg", {"a*b.jpg", "ab.jpg", "axxb.jpg"}},
      {"*.*", {"README", "a*b.jpg", "ab.jpg", "axxb.jpg", "中.jpg", "中文.JPG"}},
      {"中*", {"中.jpg", "中文.JPG"}},
      {"s/*.jpg", {}},  // a pattern with a separator matches no name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    host.types = CpText(c.types);
    SearchBothWays(host);
    Strings names;
    for (const auto& e : Entries(host.files)) names.push_back(e.substr(dir.Path().size() + 1));
    Strings want;
    for (const auto& n : c.names) want.push_back(CpText(n.c_str()));
    EXPECT_EQ(Sorted(names), Sorted(want));
  }
}

TEST(FileSearch, RootEndingInSeparatorDoublesItAndMissingRootsYieldNothing) {
  TempDir dir;
  dir.Write("a.jpg");
  dir.Write("s/b.jpg");
  FakeSearchHost host;
  host.folder = dir.Path() + "/nowhere;" + dir.Path() + "/";
  SearchBothWays(host);
  EXPECT_EQ(Entries(host.files), (Strings{dir.Path() + "//a.jpg", dir.Path() + "//s/b.jpg"}));
  EXPECT_EQ(Entries(host.dirs), (Strings{dir.Path() + "//s"}));
}

TEST(FileSearch, StopKeepsWhatWasFoundAndUnwinds) {
  TempDir dir;
  for (int i = 0; i < 50; ++i) dir.Write("s/t/f" + std::to_string(i) + ".jpg");
  dir.Write("s/u/g.jpg");
  FakeSearchHost host;
  host.folder = dir.Path() + ";" + dir.Path();
  host.types = "*.jpg;*.jpg";
  host.stopAtFileCount = 10;
  int pumps = 0;
  SetMessagePump([&] { ++pumps; });
  SearchBothWays(host);
  SetMessagePump(nullptr);
  EXPECT_EQ(host.files.Count(), 10);
  // Every folder it was inside is listed as the walk unwinds; nothing after the stop.
  EXPECT_EQ(Entries(host.dirs), (Strings{dir / "s/t", dir / "s"}));
  EXPECT_EQ(host.fileCount, 10);
  EXPECT_EQ(host.dirCount, 2);
  EXPECT_EQ(host.searchingStates, (std::vector<bool>{true, false}));
  EXPECT_GE(pumps, 1);  // at the first entry at least, then every few milliseconds
  // The next search starts afresh.
  host.stopAtFileCount = -1;
  SearchBothWays(host);
  EXPECT_FALSE(host.stop);
  EXPECT_EQ(host.files.Count(), 4 * 51);
}

TEST(FileSearch, VanishedAndReplacedFoldersYieldNothing) {
  // Read ahead, the folders below are listed before the first one is entered; they are read again
  // when the walk finds them changed.
  for (const int workers : {0, 4}) {
    SCOPED_TRACE(workers);
    TempDir dir;
    dir.Write("a/x.jpg");
    dir.Write("b/y.jpg");
    dir.Write("c/z.jpg");
    FakeSearchHost host;
    host.folder = dir.Path();
    // When the first subfolder is entered, the others are removed or replaced by a file.
    host.onFolder = [&](FakeSearchHost& h) {
      if (h.folderReads != 2) return;
      std::filesystem::remove_all(dir / "b");
      std::filesystem::remove_all(dir / "c");
      dir.Write("b", "now a file");
      std::filesystem::create_directory(dir / "real");
      dir.Write("real/w.jpg");
      ASSERT_EQ(symlink("real", (dir / "c").c_str()), 0);
    };
    RunSearch(host, SearchOptions{workers});
    // Whichever folder came first was searched; the other two are listed but give nothing.
    EXPECT_EQ(host.files.Count(), 1);
    EXPECT_EQ(host.dirs.Count(), 3);
    for (const auto& f : Entries(host.files)) EXPECT_EQ(f.find("w.jpg"), std::string::npos);
  }
}

// Removes a chain of nested folders named "d" without paths longer than the system allows: goes
// down by changing the current folder, then removes one level at a time on the way up.
void RemoveChain(const std::string& top) {
  const int home = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(chdir(top.c_str()), 0);
  int depth = 0;
  while (chdir("d") == 0) ++depth;
  for (; depth > 0; --depth) {
    ASSERT_EQ(chdir(".."), 0);
    ASSERT_EQ(rmdir("d"), 0);
  }
  ASSERT_EQ(fchdir(home), 0);
  close(home);
}

TEST(FileSearch, TenThousandNestedFoldersDoNotOverflow) {
  TempDir dir;
  dir.Write("d/d/d/deep.jpg");
  int fd = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 10'000; ++i) {
    mkdirat(fd, "d", 0755);
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);
  FakeSearchHost host;
  host.folder = dir.Path();
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  RunSearch(host);
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(Entries(host.files), (Strings{dir / "d/d/d/deep.jpg"}));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Only the folders still open keep a read buffer, so the chain costs little more than its paths
  // (about 20 MB here; a buffer kept for every level of it cost 85 MB). The sanitizer keeps freed
  // memory back, so it is not measured there.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 48 * 1024);
#endif
  // It goes as deep as paths allow, then quietly stops.
  EXPECT_GT(host.dirs.Count(), 1000);
  EXPECT_EQ(host.dirs.At(host.dirs.Count() - 1), dir / "d");
  std::filesystem::remove(dir / "d/d/d/deep.jpg");
  RemoveChain(dir.Path());
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

// The attribute sets on each kind of volume, with the words set through the file layer.
class SearchVolumes : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Volumes, SearchVolumes, ::testing::Values("native", "tmpfs", "ntfs"),
                         [](const auto& info) { return info.param; });

TEST_P(SearchVolumes, StoredWordsDecideWhatIsListedAndEntered) {
  const test::TestVolume vol(GetParam());
  if (!vol.Unavailable().empty()) GTEST_SKIP() << vol.Unavailable();
  const struct {
    const char* path;
    int attributes;  // 0: none set
  } entries[] = {
      {"share", 0x02},    {"share/t.jpg", 0x100}, {"share/s.jpg", 0x06}, {"share/r.jpg", 0x01},
      {"share/ro", 0x01}, {"share/ro/x.jpg", 0},  {"share/ar", 0x20},    {"share/ar/y.jpg", 0},
      {"share/hd", 0x02}, {"share/hd/z.jpg", 0},
      // A folder without a word of its own (as an administrator's share root has none) still
      // holds files whose words exclude them. (On NTFS every entry has a word; there it is made
      // hidden so that the folder is entered.)
      {"plain", -1},       {"plain/t.jpg", 0x100}, {"plain/o.jpg", 0x1020}, {"plain/a.jpg", 0x20},
  };
  for (const auto& e : entries) {
    const std::string p = vol / e.path;
    if (ExtractFileExt(p).empty()) {
      vol.Mkdir(e.path);
    } else {
      vol.Write(e.path, "xy");  // System would make one byte a socket on NTFS
    }
    const int attributes = e.attributes < 0 ? (GetParam() == "ntfs" ? 0x02 : 0) : e.attributes;
    if (attributes) {
      ASSERT_EQ(FileSetAttr(p, attributes), 0) << e.path;
    }
  }
  FakeSearchHost host;
  host.folder = vol.Root();
  SearchBothWays(host);
  EXPECT_EQ(Sorted(Entries(host.files)),
            Sorted({vol / "plain/a.jpg", vol / "share/hd/z.jpg", vol / "share/r.jpg", vol / "share/s.jpg"}));
  EXPECT_EQ(Sorted(Entries(host.dirs)), Sorted({vol / "plain", vol / "share/hd", vol / "share"}));
}

// Names whose characters glibc's GB18030 refuses (private-use code points) or gives another code
// (the euro sign) are listed with the code page's bytes, also inside a folder of such a name.
TEST(FileSearch, ListsNamesWithTheCodePagesOwnMappings) {
  TempDir dir;
  dir.Write("\xEE\x9E\x8D.jpg");                 // U+E78D
  dir.Write("\xE2\x82\xAC.jpg");                 // U+20AC
  dir.Write("\xEF\xB8\x90.jpg");                 // U+FE10, which glibc puts at U+E78D's code
  dir.Write("\xEE\xA0\x96/\xEE\xA1\xA4 1.jpg");  // U+E816 / U+E864 1.jpg
  FakeSearchHost host;
  host.folder = dir.Path();
  host.types = "*.jpg";
  RunSearch(host);
  EXPECT_EQ(Sorted(Entries(host.files)),
            Sorted({dir / "\xA6\xD9.jpg", dir / "\x80.jpg", dir / "\x84\x31\x82\x36.jpg",
                    dir / "\xFE\x51/\xFE\xA0 1.jpg"}));
  EXPECT_EQ(Entries(host.dirs), (Strings{dir / "\xFE\x51"}));
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

// A folder of the tree that another user swaps for a link to a folder only root may read, at a
// moment the search chose: the search never lists, enters or reports anything of that folder,
// whether it reads the folders itself (deeper than it keeps descriptors for, too) or reads them
// ahead (also when every listing read ahead has to be read again).
TEST(FileSearch, AMiddleFolderSwappedForALinkLeadsNowhere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the link must belong to another user";
  constexpr uid_t kOther = 4242;
  struct Case {
    const char* name;
    int workers;
    int depth;         // folders below the swapped one
    int swapAtFolder;  // the swap happens when the search reads this folder's settings
    int lifetimeMs;
  };
  for (const Case& c : {Case{"own reads, deep", 0, 52, 46, 1000}, Case{"read ahead", 4, 3, 2, 1000},
                        Case{"read ahead, every listing read again", 4, 3, 2, 0}}) {
    SCOPED_TRACE(c.name);
    SetListingLifetimeForTests(std::chrono::milliseconds(c.lifetimeMs));
    TempDir dir;
    std::string chain;
    for (int i = 0; i < c.depth; ++i) chain += "/d";
    dir.Write("t/a.jpg");
    dir.Write("t/s/x" + chain + "/mine.jpg");
    dir.Write("t/s/x/b.jpg");
    // The victim has the same layout, so that a path looked up again through the link finds it.
    for (std::string level = "victim";; level += "/d") {
      dir.Write(level + "/secret.jpg");
      if (level.size() >= 6 + chain.size()) break;
    }
    ASSERT_EQ(chmod((dir / "victim").c_str(), 0700), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "t"))
      ASSERT_EQ(lchown(e.path().c_str(), kOther, kOther), 0);
    ASSERT_EQ(lchown((dir / "t").c_str(), kOther, kOther), 0);
    FakeSearchHost host;
    host.folder = dir / "t";
    bool swapped = false;
    host.onFolder = [&](FakeSearchHost& h) {
      if (h.folderReads != c.swapAtFolder) return;
      std::filesystem::rename(dir / "t/s/x", dir / "t/aside");
      ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "t/s/x").c_str()), 0);
      ASSERT_EQ(lchown((dir / "t/s/x").c_str(), kOther, kOther), 0);
      swapped = true;
    };
    RunSearch(host, SearchOptions{c.workers});
    EXPECT_TRUE(swapped);
    for (const auto& e : Entries(host.files)) EXPECT_EQ(e.find("secret"), std::string::npos) << e;
    EXPECT_NE(std::find(Entries(host.files).begin(), Entries(host.files).end(), dir / "t/a.jpg"),
              Entries(host.files).end());
  }
  SetListingLifetimeForTests(kListingLifetime);
}

// Stop pressed while a worker is stuck in a folder (as in a dead mount): the search is idle again
// within 50 ms, without waiting for the worker.
TEST(FileSearch, StopReturnsAtOnceWhileAWorkerIsStuckAndAWorkersFailureEndsTheSearch) {
  TempDir dir;
  for (int i = 0; i < 20; ++i) dir.Write("s" + std::to_string(i) + "/f.jpg");
  test::AgeFolders(dir.Path());
  // A worker reading s3 blocks as in a folder of a dead mount, until the test ends. (What the
  // workers use outlives the test: they end on their own.)
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> stuck{false}, thrown{false};
  };
  const auto gate = std::make_shared<Gate>();
  std::atomic<bool>& stuck = gate->stuck;
  SetReadAheadHookForTests([gate, target = dir / "s3"](const std::string& path, bool read) {
    if (path == target && !read) {
      gate->stuck = true;
      std::unique_lock lock(gate->mutex);
      gate->cv.wait(lock, [&] { return gate->release; });
    }
  });
  FakeSearchHost host;
  host.folder = dir.Path();
  // The search waits in its first subfolder until a worker has got to s3 (rather than reading it
  // itself first).
  host.onFolder = [&](FakeSearchHost& h) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h.folderReads == 2 && !stuck && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  std::chrono::steady_clock::time_point pressed{};
  SetMessagePump([&] {
    if (stuck && !host.stop) {
      host.stop = true;
      pressed = std::chrono::steady_clock::now();
    }
  });
  RunSearch(host, SearchOptions{4});
  const auto idle = std::chrono::steady_clock::now();
  SetMessagePump(nullptr);
  ASSERT_TRUE(stuck);
  ASSERT_NE(pressed, std::chrono::steady_clock::time_point{});
  EXPECT_LT(idle - pressed, std::chrono::milliseconds(50));
  EXPECT_EQ(host.searchingStates, (std::vector<bool>{true, false}));
  {
    std::lock_guard lock(gate->mutex);
    gate->release = true;
  }
  gate->cv.notify_all();

  // A worker that throws while reading a folder ends the search as a failure on the search's own
  // thread, and the window is idle again.
  // (Another tree: the workers of the stopped search may still be on their way out.)
  TempDir other;
  for (int i = 0; i < 20; ++i) other.Write("s" + std::to_string(i) + "/f.jpg");
  test::AgeFolders(other.Path());
  host.folder = other.Path();
  std::atomic<bool>& thrown = gate->thrown;
  SetReadAheadHookForTests([gate, target = other / "s5"](const std::string& path, bool read) {
    if (path != target || read) return;
    gate->thrown = true;
    throw std::bad_alloc();
  });
  host.searchingStates.clear();
  host.stop = false;
  host.folderReads = 0;
  host.onFolder = [&](FakeSearchHost& h) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h.folderReads == 2 && !thrown && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  EXPECT_THROW(RunSearch(host, SearchOptions{4}), std::bad_alloc);
  EXPECT_EQ(host.searchingStates, (std::vector<bool>{true, false}));
  SetReadAheadHookForTests(nullptr);
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

// On FAT a folder's time moves in steps of two seconds, so a file added to a folder after a worker
// read it may leave the folder's time as it was: a listing past its lifetime is read again all the
// same, and the file is found.
TEST(FileSearch, AFileAddedOnFatAfterItsFolderWasReadAheadIsFoundOnceTheListingIsOld) {
  const test::TestVolume vol("fat");
  if (!vol.Unavailable().empty()) GTEST_SKIP() << vol.Unavailable();
  for (int i = 0; i < 6; ++i) {
    vol.Mkdir("s" + std::to_string(i));
    vol.Write("s" + std::to_string(i) + "/a.jpg");
  }
  const auto read = std::make_shared<std::atomic<bool>>(false);
  SetReadAheadHookForTests([read, target = vol / "s5"](const std::string& path, bool done) {
    if (done && path == target) *read = true;
  });
  SetListingLifetimeForTests(std::chrono::milliseconds(0));
  FakeSearchHost host;
  host.folder = vol.Root();
  // When the search enters its first subfolder, a worker has read s5; then a file is added there.
  host.onFolder = [&](FakeSearchHost& h) {
    if (h.folderReads != 2) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!*read && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    vol.Write("s5/new.jpg");
  };
  RunSearch(host, SearchOptions{4});
  SetListingLifetimeForTests(kListingLifetime);
  SetReadAheadHookForTests(nullptr);
  EXPECT_TRUE(*read);
  const Strings files = Entries(host.files);
  EXPECT_NE(std::find(files.begin(), files.end(), vol / "s5/new.jpg"), files.end());
  EXPECT_EQ(files.size(), 7u);
}

// Whatever order the volume keeps them in, a folder's entries come out in NTFS name order: the
// names upper-cased and compared as UTF-16 code units, so "_" follows the letters and Chinese
// names come after every ASCII one; subfolders are entered in the same order.
class SearchNameOrder : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Volumes, SearchNameOrder, ::testing::Values("native", "tmpfs", "exfat", "ntfs"),
                         [](const auto& info) { return info.param; });

TEST_P(SearchNameOrder, EntriesComeInNtfsNameOrder) {
  const test::TestVolume vol(GetParam());
  if (!vol.Unavailable().empty()) GTEST_SKIP() << vol.Unavailable();
  const std::string root = vol / "photos";
  std::filesystem::create_directories(root);
  // Made in a shuffled order, so that neither the creation order nor a hash order passes for it.
  for (const char* name : {"m/m.jpg", "Z.jpg", "照片.jpg", "b.jpg", "_x.jpg", "K/k.jpg", "IMG_0010.jpg", "A.jpg",
                           "c.JPG", "IMG_0002.jpg", "a1.jpg", "IMG_0001.jpg", "风景.jpg"}) {
    const std::string path = root + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "x";
  }
  // NTFS gives a new folder the archive bit, which the search passes over.
  if (GetParam() == "ntfs") {
    for (const char* folder : {"/K", "/m"}) ASSERT_EQ(FileSetAttr(*CodePageFromUtf8(root + folder), 0x02), 0);
  }
  FakeSearchHost host;
  host.folder = *CodePageFromUtf8(root);
  SearchBothWays(host);
  Strings expected;
  for (const char* name : {"A.jpg", "a1.jpg", "b.jpg", "c.JPG", "IMG_0001.jpg", "IMG_0002.jpg", "IMG_0010.jpg",
                           "Z.jpg", "_x.jpg", "照片.jpg", "风景.jpg", "K/k.jpg", "m/m.jpg"})
    expected.push_back(host.folder + "/" + CpText(name));
  EXPECT_EQ(Entries(host.files), expected);
  EXPECT_EQ(Entries(host.dirs), (Strings{host.folder + "/K", host.folder + "/m"}));

  // Running numbers given by a run over that list follow the names.
  const std::string seq = vol / "seq";
  std::filesystem::create_directories(seq);
  for (const char* name : {"IMG_0010.jpg", "IMG_0002.jpg", "IMG_0011.jpg", "IMG_0001.jpg"}) std::ofstream(seq + "/" + name) << "x";
  FakeSearchHost found;
  found.folder = seq;
  RunSearch(found);
  test::FakeRunHost run;
  run.folder = seq;
  for (const auto& f : Entries(found.files)) run.files.Append(f);
  run.op = NameOperation::Replace;
  run.fields.repOrg = "IMG_";
  run.fields.repNew = "P<1>_";
  RunBatch(run);
  Strings renamed;
  for (const auto& e : std::filesystem::directory_iterator(seq)) renamed.push_back(e.path().filename().string());
  EXPECT_EQ(Sorted(renamed), (Strings{"P1_0001.jpg", "P2_0002.jpg", "P3_0010.jpg", "P4_0011.jpg"}));
}

}  // namespace
}  // namespace velloran
