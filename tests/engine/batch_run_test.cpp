/*
 * Runs the batch rename through a fake host, mostly on real files in a temporary folder, and
 * judges it by the names and contents left on disk and by the counter, running states and messages
 * the host recorded. Tests that need something to happen during a run use the host's onItem
 * callback to press Stop, shorten the list or change the settings. The last test looks at the
 * settings taken from the text fields and the clock, without running a batch.
 */
#include "engine/batch_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/codepage.h"
#include "platform/datetime.h"
#include "tests/engine/fake_run_host.h"
#include "tests/temp_dir.h"

namespace velloran {
namespace {

using test::FakeRunHost;
using test::ReadAll;
using test::TempDir;

// The link itself is looked at, not its target, so a dangling link also counts as existing.
bool Exists(const std::string& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

TEST(BatchRun, ValidationMessagesLeaveEverythingIdle) {
  FakeRunHost host;
  host.folder = "";
  // With an entry in the list, only the empty folder can cause the message.
  host.files.Append("/nowhere/a.jpg");
  RunBatch(host);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0], CpText("请先选择查找文的目录后再试！"));
  EXPECT_TRUE(host.runningStates.empty());

  FakeRunHost empty;
  RunBatch(empty);
  ASSERT_EQ(empty.messages.size(), 1u);
  EXPECT_EQ(empty.messages[0], CpText("没有源文件，请搜索后再试！"));
  EXPECT_TRUE(empty.runningStates.empty());
}

TEST(BatchRun, RenamesByRuleAndCountsOncePerFile) {
  TempDir dir;
  const std::string a = dir.Write("Trip/IMG_0001.JPG", "one");
  const std::string b = dir.Write("Trip/DSC_0002.JPG", "two");
  const std::string c = dir.Write("Trip/img_0003.jpg", "three");
  FakeRunHost host;
  for (const auto& p : {a, b, c}) host.files.Append(p);
  host.op = NameOperation::Replace;
  host.fields.repOrg = "IMG_";
  // The counter starts at 10 and moves on for each file, matching or not: a gets 10, b uses up 11
  // without being renamed, c gets 12. That c matches at all shows that IMG_ also finds img_.
  host.fields.repNew = "<dir>_<10>_";
  host.changeCount = 7;  // the label is not cleared when the run starts
  RunBatch(host);
  EXPECT_EQ(ReadAll(dir / "Trip/Trip_10_0001.JPG"), "one");
  EXPECT_EQ(ReadAll(b), "two");
  EXPECT_EQ(ReadAll(dir / "Trip/Trip_12_0003.jpg"), "three");
  EXPECT_FALSE(Exists(a));
  EXPECT_EQ(host.changeCount, 2);
  EXPECT_EQ(host.runningStates, (std::vector<bool>{true, false}));
  EXPECT_TRUE(host.messages.empty());
  // The list keeps the old paths: a second run finds none of them and counts nothing.
  EXPECT_EQ(host.files.At(0), a);
  RunBatch(host);
  EXPECT_EQ(host.changeCount, 0);
}

TEST(BatchRun, NeverReplacesAnExistingEntry) {
  TempDir dir;
  const std::string a = dir.Write("b.JPG", "source");
  const std::string taken = dir.Write("b.jpeg", "keep me");
  // A folder holding the wanted name must block the rename just as a file does.
  dir.Mkdir("c.jpeg");
  const std::string c = dir.Write("c.JPG", "other");
  FakeRunHost host;
  host.files.Append(a);
  host.files.Append(c);
  host.fields.oldExt = ".jpg";
  host.fields.newExt = ".jpeg";
  // A start value other than 0 tells refused renames from files passed through unchanged, which
  // would set the label to 0.
  host.changeCount = 5;
  RunBatch(host);
  EXPECT_EQ(ReadAll(a), "source");
  EXPECT_EQ(ReadAll(taken), "keep me");
  EXPECT_EQ(ReadAll(c), "other");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "c.jpeg"));
  EXPECT_EQ(host.changeCount, 5);  // every rename failed: the label keeps the previous run's number
}

// The two names differ only in the case of the extension, so the check for an unchanged name has
// to be exact.
TEST(BatchRun, CaseOnlyRenameIsARename) {
  TempDir dir;
  const std::string a = dir.Write("P.JPG", "x");
  FakeRunHost host;
  host.files.Append(a);
  host.fields.oldExt = ".JPG";
  host.fields.newExt = ".jpg";
  RunBatch(host);
  EXPECT_EQ(ReadAll(dir / "P.jpg"), "x");
  EXPECT_EQ(host.changeCount, 1);
}

TEST(BatchRun, NothingSelectedPassesFilesThroughUnchanged) {
  TempDir dir;
  const std::string a = dir.Write("a.jpg");
  FakeRunHost host;
  host.files.Append(a);
  host.changeCount = 9;
  RunBatch(host);
  EXPECT_TRUE(Exists(a));
  EXPECT_EQ(host.changeCount, 0);
}

TEST(BatchRun, StopEndsTheLoopAfterTheFileUnderWay) {
  TempDir dir;
  FakeRunHost host;
  for (int i = 0; i < 4; ++i) host.files.Append(dir.Write("f" + std::to_string(i) + ".jpg"));
  host.fields.oldExt = ".jpg";
  host.fields.newExt = ".png";
  int seen = 0;
  host.onItem = [&seen](FakeRunHost& h) {
    // f1 is still renamed and f2 is not, so the count ends at 2.
    if (++seen == 2) h.stop = true;  // Stop pressed while the second file is treated
  };
  RunBatch(host);
  EXPECT_TRUE(Exists(dir / "f0.png"));
  EXPECT_TRUE(Exists(dir / "f1.png"));
  EXPECT_TRUE(Exists(dir / "f2.jpg"));
  EXPECT_EQ(host.changeCount, 2);
  EXPECT_EQ(host.runningStates.back(), false);
}

TEST(BatchRun, ListMadeShorterMidRunEndsSilently) {
  TempDir dir;
  FakeRunHost host;
  for (int i = 0; i < 4; ++i) host.files.Append(dir.Write("f" + std::to_string(i) + ".jpg"));
  host.fields.oldExt = ".jpg";
  host.fields.newExt = ".png";
  // The directory pass is switched on and has a folder to treat, so its absence at the end can
  // only come from the shortened list.
  host.dirPass = true;
  host.dirs.Append(dir.Mkdir("d"));
  int seen = 0;
  host.onItem = [&seen](FakeRunHost& h) {
    if (++seen == 1) {
      // Deleted from the end backwards: with entry 2 gone first, index 3 would be out of range.
      h.files.Delete(3);
      h.files.Delete(2);
    }
  };
  RunBatch(host);
  EXPECT_TRUE(Exists(dir / "f1.png"));
  EXPECT_TRUE(Exists(dir / "f2.jpg"));
  EXPECT_EQ(host.runningStates, (std::vector<bool>{true, false}));
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(host.dirChangeCount, -1);  // the directory pass is skipped after an error in the loop
}

TEST(BatchRun, RadioButtonChangedMidRunAppliesToLaterFiles) {
  TempDir dir;
  FakeRunHost host;
  host.files.Append(dir.Write("IMG_1.jpg"));
  host.files.Append(dir.Write("IMG_2.jpg"));
  host.fields.repOrg = "IMG_";
  host.fields.repNew = "P";
  int seen = 0;
  host.onItem = [&seen](FakeRunHost& h) {
    // The callback comes before the new name is built, so even the first file follows the new
    // choice and becomes P1.jpg. A Q in either name would mean the texts had been read again.
    if (++seen == 1) h.op = NameOperation::Replace;  // checked once the first file is under way
    h.fields.repNew = "Q";                           // texts are taken once, at the start
  };
  RunBatch(host);
  EXPECT_TRUE(Exists(dir / "P1.jpg"));
  EXPECT_TRUE(Exists(dir / "P2.jpg"));
}

TEST(BatchRun, TakesDateAndTimeFromTheClock) {
  // The expected texts are local time, so the zone is fixed first; tzset makes the C library take
  // up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  SetClock([] { return UtcInstant{1209999900, 0}; });  // 2008-05-05 15:05 UTC
  // The field texts cover the parsing cases: "<3>b" holds a counter starting at 3, "x" is no
  // number and gives position -1, and " 5" is read as 5 despite the leading blank.
  const RunSettings s = TakeRunSettings(NameFieldTexts{"a", "<3>b", "x", "2", " 5", "", "", ""});
  // The replaced clock outlives this test unless it is reset; the settings already hold their
  // texts, so the checks below don't need it.
  ResetClock();
  EXPECT_EQ(s.dateText, "20080505");
  EXPECT_EQ(s.timeText, "1505");
  EXPECT_TRUE(s.replaceCounter.present);
  EXPECT_EQ(s.replaceCounter.next, 3);
  EXPECT_EQ(s.deletePos, -1);
  EXPECT_EQ(s.deleteCount, 2);
  EXPECT_EQ(s.insertPos, 5);
  EXPECT_EQ(s.insertText, "");
}

}  // namespace
}  // namespace velloran
