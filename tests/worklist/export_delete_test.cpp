/*
 * Runs ExportNames, DeleteSelectedFiles and DeleteAllFiles against a fake host and real files in a
 * temporary folder. A test fills the host's list, sets the answers it will give (yes or no, a save
 * path or none), runs the command, then compares what the host recorded and what is left on disk.
 * Export is checked byte for byte, including line ends, left-out names and failed saves. Deletion
 * is checked by which entries stay listed, the running counts and which paths still exist. The
 * answers must be set before the command runs, because the host replies at once from its fields.
 */
#include "worklist/export_delete.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/fs/fs.h"
#include "tests/temp_dir.h"

namespace velloran {
namespace {

// A ListCommandHost of plain fields that records what the commands show and answers their questions.
struct FakeListHost : ListCommandHost {
  PlainEntryList files;
  // Yes is the default, so a test that leaves it alone exports whole entries, or confirms a
  // deletion.
  bool answerYes = true;
  // Empty stands for a save dialog the user cancelled.
  std::optional<std::string> savePath;
  std::vector<std::string> messages, questions, notices;
  int fileCount = -1;  // -1: never written
  // Keeps the whole sequence rather than the last value, so a test sees that the count rises by
  // one with each deleted file.
  std::vector<int> deleteCounts;

  EntryList& Files() override { return files; }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  // The question is recorded before the answer is given, so a refused question still counts as
  // asked.
  bool AskYesNo(const std::string& text) override {
    questions.push_back(text);
    return answerYes;
  }
  void ShowInformation(const std::string& text) override { notices.push_back(text); }
  std::optional<std::string> AskSavePath() override { return savePath; }
  void ShowFileCount(int count) override { fileCount = count; }
  void ShowDeleteCount(int count) override { deleteCounts.push_back(count); }

  // The selected indexes count from the start of the list, not from the first entry added here;
  // the two agree as long as the list was empty before the call.
  void Add(const std::vector<std::string>& entries, const std::vector<int>& selected = {}) {
    for (const auto& e : entries) files.Append(e);
    for (int i : selected) files.SetSelected(i, true);
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (int i = 0; i < files.Count(); ++i) out.push_back(files.At(i));
    return out;
  }
};

// Expected texts go through CpText because the commands hand the host code-page bytes, not the
// UTF-8 of these literals.
const std::string kNoSource = CpText("没有源文件，请搜索后再试！");
const std::string kNoneSelected = CpText("没有选择文件，请选择文件后再试！");
const std::string kExportQuestion = CpText("导出文件名称时，是否包含文件目录名称？");
const std::string kDeleteQuestion = CpText("此操作将从磁盘上删除此文件且不可恢复,确认要删除吗?");

// With yes set the line is the whole entry, otherwise the part after the last slash. noticeCount
// is text because it is appended to the notice as it stands.
struct ExportCase {
  const char* what;
  std::vector<std::string> entries;
  std::vector<int> selected;
  bool yes;
  std::string fileBytes;
  const char* noticeCount;
};

// GoogleTest finds this by argument-dependent lookup and names a failing case with it; without it
// the parameter would be printed as a dump of its raw bytes.
void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.what; }

class ExportTest : public ::testing::TestWithParam<ExportCase> {};

TEST_P(ExportTest, WritesTheSelectedLinesInListOrderWithCrLf) {
  const auto& c = GetParam();
  test::TempDir dir;
  FakeListHost host;
  host.Add(c.entries, c.selected);
  host.answerYes = c.yes;
  host.savePath = dir / "names.txt";
  ExportNames(host);
  EXPECT_EQ(host.questions, std::vector<std::string>{kExportQuestion});
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(test::ReadAll(dir / "names.txt"), c.fileBytes);
  EXPECT_EQ(host.notices, std::vector<std::string>{CpText("恭喜! 文件名称导出成功,导出总数量：") + c.noticeCount});
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);  // no temporary left
}

// Selection is a mark on an entry, so choosing 2 before 0 still writes 1 and then 3. The entry
// "/x/" has nothing after its slash: it gives an empty line and is still counted, hence 2 in that
// case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportTest,
    ::testing::Values(
        ExportCase{"names only", {"/a/x.jpg", "/b/y.jpg"}, {0, 1}, false, "x.jpg\r\ny.jpg\r\n", "2"},
        ExportCase{"whole entries", {"/a/x.jpg", "/b/y.jpg"}, {0, 1}, true, "/a/x.jpg\r\n/b/y.jpg\r\n", "2"},
        ExportCase{"selected out of order", {"/a/1", "/a/2", "/a/3"}, {2, 0}, false, "1\r\n3\r\n", "2"},
        ExportCase{"two equal entries", {"/d/p.jpg", "/d/p.jpg"}, {0, 1}, false, "p.jpg\r\np.jpg\r\n", "2"},
        ExportCase{"a name without folder", {"plain.txt", "/x/"}, {0, 1}, false, "plain.txt\r\n\r\n", "2"},
        // 照片/图.jpg in GBK: D5D5 C6AC / CDBC; the line holds the code-page bytes as listed.
        ExportCase{"Chinese name",
                   {"/tmp/\xD5\xD5\xC6\xAC/\xCD\xBC.jpg", "/tmp/skip"},
                   {0},
                   false,
                   "\xCD\xBC.jpg\r\n",
                   "1"},
        ExportCase{"Chinese path whole",
                   {"/tmp/\xD5\xD5\xC6\xAC/\xCD\xBC.jpg"},
                   {0},
                   true,
                   "/tmp/\xD5\xD5\xC6\xAC/\xCD\xBC.jpg\r\n",
                   "1"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameterised test's name, so
      // the spaces of the description are replaced.
      std::string n = info.param.what;
      for (char& ch : n) if (ch == ' ') ch = '_';
      return n;
    });

// The two refusals have different texts: an empty list is reported as having no source, even
// though it has no selection either.
TEST(ExportChecks, EmptyListOrNoSelectionStopsBeforeTheQuestion) {
  FakeListHost empty;
  ExportNames(empty);
  EXPECT_EQ(empty.messages, std::vector<std::string>{kNoSource});
  EXPECT_TRUE(empty.questions.empty());

  FakeListHost none;
  none.Add({"/a", "/b"});
  ExportNames(none);
  EXPECT_EQ(none.messages, std::vector<std::string>{kNoneSelected});
  EXPECT_TRUE(none.questions.empty());
}

TEST(ExportChecks, CancelledSaveWritesNothing) {
  test::TempDir dir;
  FakeListHost host;
  host.Add({"/a/x"}, {0});
  // The yes-or-no question comes before the save dialog, so one question is on record although no
  // path was given.
  host.savePath.reset();
  ExportNames(host);
  EXPECT_EQ(host.questions.size(), 1u);
  EXPECT_TRUE(host.notices.empty());
  EXPECT_TRUE(host.messages.empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// A name holding CR or LF would come back as several lines: it is left out of the file, and a
// message says how many were; with nothing left to write, no file is asked for.
TEST(ExportChecks, NamesWithLineBreaksAreLeftOutAndCounted) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    bool yes;
    std::string fileBytes;  // "<none>": no file asked for
    std::vector<std::string> notices;
    std::vector<std::string> messages;
  };
  // The break counts only in the text that would be written. By name, the second and fourth
  // entries drop out and two lines remain; y.jpg stays because its break is in the folder. As
  // whole entries the third drops out too, leaving one line and three left out.
  const std::vector<std::string> mixed = {"/a/x.jpg", "/a/two\nlines.jpg", "/a\r\nb/y.jpg", "/a/cr\r.jpg"};
  const Case cases[] = {
      {"names", mixed, false, "x.jpg\r\ny.jpg\r\n", {CpText("恭喜! 文件名称导出成功,导出总数量：2")},
       {CpText("有 2 个文件名含有换行符，未导出。")}},
      {"whole entries", mixed, true, "/a/x.jpg\r\n", {CpText("恭喜! 文件名称导出成功,导出总数量：1")},
       {CpText("有 3 个文件名含有换行符，未导出。")}},
      {"nothing left", {"/a/b\n.jpg"}, false, "<none>", {}, {CpText("有 1 个文件名含有换行符，未导出。")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    FakeListHost host;
    std::vector<int> all;
    for (int i = 0; i < static_cast<int>(c.entries.size()); ++i) all.push_back(i);
    host.Add(c.entries, all);
    host.answerYes = c.yes;
    host.savePath = dir / "names.txt";
    ExportNames(host);
    const bool written = std::filesystem::exists(dir / "names.txt");
    EXPECT_EQ(written ? test::ReadAll(dir / "names.txt") : "<none>", c.fileBytes);
    EXPECT_EQ(host.notices, c.notices);
    EXPECT_EQ(host.messages, c.messages);
  }
}

TEST(ExportChecks, ReplacesAnExistingFileAndKeepsItsMode) {
  test::TempDir dir;
  // The old content is longer than the new line, so any remainder of it would show in the
  // comparison below.
  const std::string target = dir.Write("old.txt", "a much longer old content\r\n");
  chmod(target.c_str(), 0640);
  FakeListHost host;
  host.Add({"/n/new.jpg"}, {0});
  host.answerYes = false;
  host.savePath = target;
  ExportNames(host);
  EXPECT_EQ(test::ReadAll(target), "new.jpg\r\n");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(host.notices.size(), 1u);
}

// A name close to the system's limit is as good a target as any: created, then replaced.
TEST(ExportChecks, TargetNameNearTheLengthLimit) {
  test::TempDir dir;
  // 251 letters and ".txt" make 255 bytes, the longest name common Linux file systems take. A
  // temporary file named by adding to the target's name would not fit.
  const std::string target = dir / (std::string(251, 'n') + ".txt");
  for (const char* entry : {"/a/first.jpg", "/a/second.jpg"}) {
    SCOPED_TRACE(entry);
    FakeListHost host;
    host.Add({entry}, {0});
    host.answerYes = true;
    host.savePath = target;
    ExportNames(host);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(host.notices.size(), 1u);
    EXPECT_EQ(test::ReadAll(target), std::string(entry) + "\r\n");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

// A save that fails reports the error, shows no notice and leaves the old file exactly as it was,
// with no temporary file left behind.
TEST(ExportChecks, FailedSaveKeepsTheOldFileIntact) {
  test::TempDir dir;
  const std::string old = "old line\r\n";
  const std::string readOnly = dir.Write("ro.txt", old);
  // The folder itself stays writable, so the refusal has to come from the file's own mode.
  chmod(readOnly.c_str(), 0444);
  const std::string big = dir.Write("big.txt", old);
  // Held open with no sharing, as the layer's exclusive open holds a file.
  const std::string inUse = dir.Write("in-use.txt", old);
  // A flock lock belongs to this one open of the file, so a second open within the same process
  // conflicts with it just as another program's would. It must stay open until the loop is done.
  const int holder = open(inUse.c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  // Two such entries with their line ends make 2 x 4098 = 8196 bytes, well past the 1024-byte
  // limit set below.
  std::string longEntry(4096, 'n');

  struct Case {
    const char* what;
    std::string target;
    bool limitFileSize;  // stands for a full disk: writes past the limit fail
    // Empty means the system's wording is not checked, only the start of the message.
    std::string error;
  };
  const Case cases[] = {
      {"read-only target", readOnly, false, CpText("拒绝访问。")},
      {"folder gone", dir / "gone/names.txt", false, CpText("系统找不到指定的路径。")},
      {"no room", big, true, ""},
      {"in use", inUse, false, CpText("另一个程序正在使用此文件，进程无法访问。")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeListHost host;
    host.Add({longEntry, longEntry}, {0, 1});
    host.savePath = c.target;
    rlimit saved{};
    if (c.limitFileSize) {
      // Writing past the limit raises SIGXFSZ, which by default ends the process; ignored, the
      // write fails with an error the export can report.
      signal(SIGXFSZ, SIG_IGN);
      getrlimit(RLIMIT_FSIZE, &saved);
      rlimit small = saved;
      // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft
      // one again without privileges.
      small.rlim_cur = 1024;
      setrlimit(RLIMIT_FSIZE, &small);
    }
    ExportNames(host);
    // Restored before any check, since the limit holds for the whole test process and would also
    // cut short other files it writes.
    if (c.limitFileSize) setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_EQ(host.messages.size(), 1u);
    // rfind from position 0 matches only at the start, so this tests the prefix; the system's
    // error text is then compared at the end.
    EXPECT_EQ(host.messages[0].rfind(CpText("无法写入文件 ") + c.target + CpText("："), 0), 0u);
    if (!c.error.empty()) {
      EXPECT_EQ(host.messages[0].substr(host.messages[0].size() - c.error.size()), c.error);
    }
    EXPECT_TRUE(host.notices.empty());
    if (c.target != dir / "gone/names.txt") {
      EXPECT_EQ(test::ReadAll(c.target), old);
    }
  }
  close(holder);
  int left = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) left += e.is_regular_file();
  // The three are ro.txt, big.txt and in-use.txt; a fourth would be a leftover temporary file.
  EXPECT_EQ(left, 3);
}

// --- deletion ---

class DeleteTest : public ::testing::Test {
 protected:
  std::vector<std::string> MakeFiles(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(dir.Write("f" + std::to_string(i)));
    return out;
  }
  // lstat looks at the link itself, so a link counts as present or gone whatever has become of its
  // target.
  bool Exists(const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
  }
  test::TempDir dir;
  FakeListHost host;
};

TEST_F(DeleteTest, SelectedEntriesOneAndThreeOfFive) {
  const auto f = MakeFiles(5);
  host.Add(f, {1, 3});
  DeleteSelectedFiles(host);
  EXPECT_EQ(host.questions, std::vector<std::string>{kDeleteQuestion});
  EXPECT_EQ(host.Entries(), (std::vector<std::string>{f[0], f[2], f[4]}));
  // One and then two files deleted; the list's new length, 5 - 2 = 3, is shown separately as the
  // file count.
  EXPECT_EQ(host.deleteCounts, (std::vector<int>{1, 2}));
  EXPECT_EQ(host.fileCount, 3);
  EXPECT_FALSE(Exists(f[1]));
  EXPECT_FALSE(Exists(f[3]));
  EXPECT_TRUE(Exists(f[0]) && Exists(f[2]) && Exists(f[4]));
}

// Entries that cannot be deleted stay listed and uncounted; a link goes, its target never does.
TEST_F(DeleteTest, DeleteAllSkipsWhatCannotGoAndNeverFollowsALink) {
  const auto f = MakeFiles(3);
  const std::string readOnly = dir.Write("ro");
  // On Linux a file's own mode does not stop its removal, only the folder's does, so this entry
  // stays because the delete honours the attribute.
  ASSERT_EQ(FileSetAttr(readOnly, FILE_ATTRIBUTE_READONLY), 0);
  const std::string sub = dir.Mkdir("sub");
  const std::string target = dir.Write("target");
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string dirLink = dir / "dirlink";
  ASSERT_EQ(symlink(sub.c_str(), dirLink.c_str()), 0);
  // Only the first entry is selected, which shows that deleting all ignores the selection. Of the
  // eight, f0, link, f1, dirLink and f2 go, giving counts 1 to 5; the read-only file, the real
  // folder and the missing path stay.
  host.Add({f[0], readOnly, sub, dir / "missing", link, f[1], dirLink, f[2]}, {0});
  DeleteAllFiles(host);
  EXPECT_EQ(host.Entries(), (std::vector<std::string>{readOnly, sub, dir / "missing"}));
  EXPECT_EQ(host.deleteCounts, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(host.fileCount, 3);
  EXPECT_TRUE(Exists(readOnly));
  EXPECT_TRUE(Exists(target));
  EXPECT_TRUE(Exists(sub));
  EXPECT_FALSE(Exists(link));
  EXPECT_FALSE(Exists(dirLink));
}

TEST_F(DeleteTest, FolderWithoutWritePermissionKeepsItsFiles) {
  if (geteuid() == 0) GTEST_SKIP() << "root may delete in any folder";
  const std::string locked = dir.Mkdir("locked");
  const std::string file = dir.Write("locked/a");
  chmod(locked.c_str(), 0555);
  host.Add({file});
  DeleteAllFiles(host);
  // Write permission returns before the checks, because nothing inside the folder can be removed
  // without it.
  chmod(locked.c_str(), 0755);
  EXPECT_EQ(host.Entries(), std::vector<std::string>{file});
  EXPECT_TRUE(host.deleteCounts.empty());
}

TEST_F(DeleteTest, TwoEqualEntriesOfOneFileLeaveTheFirst) {
  const auto f = MakeFiles(1);
  // One deletion removes the file and its entry; the other then finds no file and fails, so its
  // entry stays listed and uncounted, as a missing path does.
  host.Add({f[0], f[0]}, {0, 1});
  DeleteSelectedFiles(host);
  EXPECT_EQ(host.Entries(), std::vector<std::string>{f[0]});
  EXPECT_EQ(host.deleteCounts, std::vector<int>{1});
  EXPECT_EQ(host.fileCount, 1);
  EXPECT_FALSE(Exists(f[0]));
}

TEST_F(DeleteTest, NoAnswerEmptyListAndEmptySelectionChangeNothing) {
  const auto f = MakeFiles(2);
  host.Add(f, {0});
  host.answerYes = false;
  DeleteSelectedFiles(host);
  DeleteAllFiles(host);
  EXPECT_EQ(host.questions.size(), 2u);
  EXPECT_EQ(host.Entries(), f);
  // Still -1, so a refused deletion does not even refresh the file count, unlike the confirmed one
  // with no selection further down, which writes 2.
  EXPECT_EQ(host.fileCount, -1);
  EXPECT_TRUE(Exists(f[0]) && Exists(f[1]));

  host.answerYes = true;
  host.files.SetSelected(0, false);
  DeleteSelectedFiles(host);  // asked, then nothing to delete
  EXPECT_EQ(host.questions.size(), 3u);
  EXPECT_EQ(host.Entries(), f);
  EXPECT_TRUE(host.deleteCounts.empty());
  EXPECT_EQ(host.fileCount, 2);

  // An empty list is refused by both commands before the question, so each leaves a message and
  // neither asks.
  FakeListHost empty;
  DeleteSelectedFiles(empty);
  DeleteAllFiles(empty);
  EXPECT_EQ(empty.messages, (std::vector<std::string>{kNoSource, kNoSource}));
  EXPECT_TRUE(empty.questions.empty());
}

}  // namespace
}  // namespace velloran
