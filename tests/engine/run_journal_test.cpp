// Undo puts a tree back exactly as it was before a run (names, bytes, modes, attribute words, the
// three times, photo dates), after a normal run, a stopped one and a process killed at random
// moments; leaves alone what someone else changed since; and refuses journals it cannot trust.
#include "engine/run_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/batch_run.h"
#include "platform/datetime.h"
#include "tests/engine/fake_run_host.h"
#include "tests/engine/tree_snapshot.h"
#include "tests/photo/jpeg_fixture.h"
#include "tests/temp_dir.h"

namespace velloran {
namespace {

using test::FakeRunHost;
using test::Snapshot;
using test::TempDir;

// The trees live below the build folder: a search test elsewhere on the machine may age every
// folder under /tmp, and these tests compare folder times to the nanosecond.
class Undo : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("VELLORAN_BINARY_DIR");
    if (!build) return;
    const std::string base = std::string(build) + "/test-tmp";
    std::filesystem::create_directories(base);
    const char* old = std::getenv("TMPDIR");
    m_old = old ? old : "";
    m_had = old != nullptr;
    setenv("TMPDIR", base.c_str(), 1);
  }
  void TearDown() override {
    if (m_had) setenv("TMPDIR", m_old.c_str(), 1);
    else unsetenv("TMPDIR");
  }

 private:
  std::string m_old;
  bool m_had = false;
};

std::string CameraJpeg() { return test::Jpeg({test::ExifApp1(test::Tiff({}))}); }

void SetTimes(const std::string& path, std::int64_t sec, long nsec) {
  const timespec ts[2] = {{sec, nsec}, {sec + 7, nsec / 3}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A small tree with photos, text, a read-only file, a hidden one (by its xattr) and folders; every
// entry gets odd nanosecond times, so a stamp put back to the tick alone would show.
void MakeTree(const TempDir& dir, int files) {
  for (int i = 0; i < files; ++i) {
    const std::string folder = "f" + std::to_string(i % 3);
    const std::string name = folder + "/IMG_" + std::to_string(1000 + i) + (i % 4 == 0 ? ".txt" : ".jpg");
    const std::string p = dir.Write(name, i % 4 == 0 ? "text " + std::to_string(i) : CameraJpeg());
    if (i % 5 == 1) chmod(p.c_str(), 0444);
    if (i % 7 == 2) {
      ASSERT_EQ(setxattr(p.c_str(), "user.DOSATTRIB", "0x22", 5, 0), 0);
    }
    SetTimes(p, 1500000000 + i, 123456789 - i);
  }
  dir.Mkdir("f0/sub_IMG");
  for (const char* d : {"f0/sub_IMG", "f0", "f1", "f2"}) SetTimes(dir / d, 1400000000, 987654321);
}

void FillLists(const TempDir& dir, FakeRunHost& host) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path())) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) host.files.Append(f);
  // A list built by hand: a parent before its child, so the child's rename comes after the
  // parent's own changes.
  for (const char* d : {"f0", "f0/sub_IMG", "f1", "f2"}) host.dirs.Append(dir / d);
  host.folder = dir.Path();
}

struct Settings {
  const char* title;
  void (*apply)(FakeRunHost&);
};

const Settings kSettings[] = {
    {"rename, photo date, all three dates with a time, hidden and archive",
     [](FakeRunHost& h) {
       h.op = NameOperation::Replace;
       h.fields.repOrg = "IMG";
       h.fields.repNew = "P<1>";
       h.stamps.chkExif = h.stamps.ckModify = h.stamps.ckCreate = h.stamps.ckAccess = h.stamps.chkTime = true;
       h.stamps.dtpExif = EncodeDate(2021, 7, 8);
       h.stamps.dtModify = h.stamps.dtCreate = h.stamps.dtAccess = EncodeDate(2019, 3, 4);
       h.stamps.dtpTime = EncodeTime(9, 10, 11, 0);
       h.stamps.ckHidden = h.stamps.ckNormal = true;
       h.dirPass = true;
     }},
    {"read-only with the photo date first, extension change",
     [](FakeRunHost& h) {
       h.fields.oldExt = ".jpg";
       h.fields.newExt = ".jpeg";
       h.stamps.ckReadonly = true;
       h.stamps.chkExif = true;
       h.stamps.dtpExif = EncodeDate(2022, 1, 2);
     }},
    {"time of day only, directories renamed and made system",
     [](FakeRunHost& h) {
       h.op = NameOperation::Insert;
       h.fields.insPos = "0";
       h.fields.insStr = "<dir>_";
       h.stamps.chkTime = true;
       h.stamps.dtpTime = EncodeTime(1, 2, 3, 0);
       h.stamps.ckSystem = true;
       h.dirPass = true;
     }},
};

// What undo reports: entries, how many were undone, and the problems in the order undo met them.
void ExpectUndone(const UndoReport& report, std::size_t entries, std::size_t undone,
                  const std::vector<std::pair<std::string, UndoReason>>& problems) {
  EXPECT_EQ(report.entries, entries);
  EXPECT_EQ(report.undone, undone);
  ASSERT_EQ(report.problems.size(), problems.size());
  for (std::size_t i = 0; i < problems.size(); ++i) {
    EXPECT_EQ(report.problems[i].path, problems[i].first) << i;
    EXPECT_EQ(report.problems[i].reason, problems[i].second) << i;
  }
}

TEST_F(Undo, PutsTheTreeBackAfterRunsAndStops) {
  for (const Settings& s : kSettings) {
    for (int stopAfter : {-1, 7}) {
      SCOPED_TRACE(std::string(s.title) + (stopAfter < 0 ? "" : ", stopped"));
      TempDir dir;
      MakeTree(dir, 24);
      FakeRunHost host;
      FillLists(dir, host);
      // After the lists: reading the folders moves their access times.
      const test::TreeSnapshot before = Snapshot(dir.Path());
      s.apply(host);
      int seen = 0;
      if (stopAfter >= 0)
        host.onItem = [&seen, stopAfter](FakeRunHost& h) {
          if (++seen == stopAfter) h.stop = true;
        };
      RunBatch(host);
      ASSERT_NE(Snapshot(dir.Path()), before);
      const UndoReport report = UndoLastRun();
      EXPECT_TRUE(report.AllUndone()) << report.message << " " << report.problems.size();
      for (const UndoProblem& p : report.problems) ADD_FAILURE() << p.path << ": " << static_cast<int>(p.reason);
      EXPECT_EQ(test::TreeDifference(before, Snapshot(dir.Path())), "");
      // Undone once: the next undo does not take the same run again.
      EXPECT_NE(UndoLastRun().journal, report.journal);
    }
  }
}

// A run that only renames takes no second look at its entries, and one that also dates them looks
// through the handle it dated them with: either way an edit or a mode change made afterwards is
// still seen, and the entry keeps its new name; the others are put back whole.
TEST_F(Undo, LeavesAloneWhatOthersChangedAfterARenameOnlyRun) {
  for (const bool date : {false, true}) {
    SCOPED_TRACE(date ? "renamed and dated" : "renamed only");
    TempDir dir;
    FakeRunHost host;
    host.folder = dir.Path();
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) host.files.Append(dir.Write(n, "x"));
    const test::TreeSnapshot before = Snapshot(dir.Path());
    host.op = NameOperation::Insert;
    host.fields.insPos = "0";
    host.fields.insStr = "x";
    host.stamps.ckModify = host.stamps.ckAccess = date;
    host.stamps.dtModify = host.stamps.dtAccess = EncodeDate(2019, 3, 4);
    RunBatch(host);
    std::ofstream(dir / "xa.jpg", std::ios::app) << "more";
    ASSERT_EQ(chmod((dir / "xb.jpg").c_str(), 0600), 0);
    ExpectUndone(UndoLastRun(), 3, 1, {{dir / "xb.jpg", UndoReason::ChangedSince}, {dir / "xa.jpg", UndoReason::ChangedSince}});
    EXPECT_EQ(test::ReadAll(dir / "xa.jpg"), "xmore");
    // c.jpg is back as it was, stamps included.
    const test::TreeSnapshot now = Snapshot(dir.Path());
    ASSERT_TRUE(now.count("c.jpg") && before.count("c.jpg"));
    EXPECT_EQ(now.at("c.jpg"), before.at("c.jpg"));
  }
}

TEST_F(Undo, LeavesAloneWhatOthersChangedAndNeverReplaces) {
  TempDir dir;
  const std::string a = dir.Write("a.jpg", CameraJpeg());
  const std::string b = dir.Write("b.jpg", CameraJpeg());
  const std::string c = dir.Write("c.jpg", CameraJpeg());
  FakeRunHost host;
  host.folder = dir.Path();
  for (const auto& p : {a, b, c}) host.files.Append(p);
  host.op = NameOperation::Insert;
  host.fields.insPos = "0";
  host.fields.insStr = "x";
  host.stamps.chkExif = true;
  host.stamps.dtpExif = EncodeDate(2021, 7, 8);
  RunBatch(host);
  // Someone edits xb.jpg after the run, and makes a new a.jpg.
  std::ofstream(dir / "xb.jpg", std::ios::app) << "more";
  const std::string edited = test::ReadAll(dir / "xb.jpg");
  dir.Write("a.jpg", "new one");
  const UndoReport report = UndoLastRun();
  EXPECT_FALSE(report.AllUndone());
  // Last first: c is undone, b is someone else's now, a's old name is taken.
  ExpectUndone(report, 3, 1, {{dir / "xb.jpg", UndoReason::ChangedSince}, {dir / "xa.jpg", UndoReason::OldNameTaken}});
  EXPECT_EQ(test::ReadAll(dir / "xb.jpg"), edited);
  EXPECT_EQ(test::ReadAll(dir / "a.jpg"), "new one");
  EXPECT_EQ(test::ReadAll(c), CameraJpeg());
  // The photo bytes of xa.jpg are back although its name could not be.
  EXPECT_EQ(test::ReadAll(dir / "xa.jpg"), CameraJpeg());
}

// Kills a run of 10,000 files (renames and a date) at random moments, when its journal has
// reached a random size, and undoes what it had done. The photo date's undo is shown above.
TEST_F(Undo, RestoresEverythingAfterAKillAtAnyMoment) {
  TempDir dir;
  constexpr int kFiles = 10000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string p =
        dir.Write("d" + std::to_string(i / 1000) + "/IMG_" + std::to_string(i) + ".jpg", "x");
    SetTimes(p, 1500000000 + i, 100 + i);
  }
  for (int k = 0; k < 10; ++k) SetTimes(dir / ("d" + std::to_string(k)), 1400000000, 5);
  const test::TreeSnapshot before = Snapshot(dir.Path());
  std::mt19937 random(20261221);
  int killedMidway = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::size_t threshold = std::uniform_int_distribution<std::size_t>(64, 1000000)(random);
    std::set<std::string> journalsBefore;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(JournalFolder(), ec)) journalsBefore.insert(e.path().string());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FakeRunHost host;
      host.folder = dir.Path();
      for (int i = 0; i < kFiles; ++i)
        host.files.Append(dir / ("d" + std::to_string(i / 1000) + "/IMG_" + std::to_string(i) + ".jpg"));
      host.op = NameOperation::Replace;
      host.fields.repOrg = "IMG_";
      host.fields.repNew = "P<1>_";
      host.stamps.ckModify = true;
      host.stamps.dtModify = EncodeDate(2019, 3, 4);
      RunBatch(host);
      _exit(0);
    }
    // Wait for the child's journal (the one that was not there before) to grow past the threshold,
    // or for the child to end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool exited = false;
    int status = 0;
    std::string mine;
    for (;;) {
      if (waitpid(child, &status, WNOHANG) == child) {
        exited = true;
        break;
      }
      if (mine.empty()) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(JournalFolder(), ec))
          if (!journalsBefore.count(e.path().string())) mine = e.path().string();
        continue;
      }
      // The journal's room is reserved ahead and zero: its records have reached the threshold once
      // bytes there are written.
      char window[64] = {};
      const int fd = open(mine.c_str(), O_RDONLY | O_CLOEXEC);
      const bool reached = fd >= 0 && pread(fd, window, sizeof window, static_cast<off_t>(threshold)) > 0 &&
                           std::any_of(std::begin(window), std::end(window), [](char c) { return c != 0; });
      if (fd >= 0) close(fd);
      if (reached || std::chrono::steady_clock::now() > deadline) break;
    }
    if (!exited) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ++killedMidway;
    }
    const UndoReport report = UndoLastRun();
    SCOPED_TRACE("killed " + std::to_string(!exited) + " at " + std::to_string(threshold) + ", entries " +
                 std::to_string(report.entries) + " in " + report.journal);
    // Refused only when there was nothing to undo (killed before its journal had a header).
    if (report.refused) {
      EXPECT_EQ(report.entries, 0u) << report.message;
    } else {
      EXPECT_TRUE(report.AllUndone()) << report.problems.size() << " not undone";
    }
    ASSERT_EQ(test::TreeDifference(before, Snapshot(dir.Path())), "");
  }
  EXPECT_GE(killedMidway, 15);
}

// What undo refuses: a journal cut short, one with a changed byte, someone else's, one that is not
// private, and a link in its place; nothing on disk changes then.
TEST_F(Undo, RefusesJournalsItCannotTrust) {
  TempDir dir, other;
  const std::string a = dir.Write("a.jpg", CameraJpeg());
  FakeRunHost host;
  host.folder = dir.Path();
  host.files.Append(a);
  host.op = NameOperation::Replace;
  host.fields.repOrg = "a";
  host.fields.repNew = "b";
  host.stamps.ckHidden = true;
  RunBatch(host);
  const UndoReport probe = UndoLastRun();  // undone, then the run is made again for the cases
  ASSERT_TRUE(probe.AllUndone());
  RunBatch(host);
  const test::TreeSnapshot after = Snapshot(dir.Path());
  std::string journal;
  for (const auto& e : std::filesystem::directory_iterator(JournalFolder()))
    if (e.path().string() > journal) journal = e.path().string();
  ASSERT_FALSE(journal.empty());
  const std::string good = test::ReadAll(journal);
  auto writeJournal = [&](const std::string& bytes, mode_t mode) {
    std::filesystem::remove(journal);
    const int fd = open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    fchmod(fd, mode);
    close(fd);
  };
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"cut inside a record", [&] { writeJournal(good.substr(0, good.size() - 3), 0600); }},
      {"cut inside the header", [&] { writeJournal(good.substr(0, 20), 0600); }},
      {"a byte changed", [&] {
         std::string bad = good;
         bad[40] ^= 0x20;
         writeJournal(bad, 0600);
       }},
      {"someone else's", [&] {
         writeJournal(good, 0600);
         ASSERT_EQ(chown(journal.c_str(), 4321, 4321), 0);
       }},
      {"readable by others", [&] { writeJournal(good, 0644); }},
      {"a link in its place", [&] {
         const std::string elsewhere = other / "elsewhere.journal";
         std::filesystem::remove(journal);
         std::ofstream(elsewhere, std::ios::binary) << good;
         chmod(elsewhere.c_str(), 0600);
         std::filesystem::create_symlink(elsewhere, journal);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const UndoReport report = UndoLastRun();
    EXPECT_TRUE(report.refused);
    EXPECT_FALSE(report.message.empty());
    EXPECT_EQ(report.undone, 0u);
    EXPECT_EQ(test::TreeDifference(after, Snapshot(dir.Path())), "");
  }
  writeJournal(good, 0600);
  EXPECT_TRUE(UndoLastRun().AllUndone());
  EXPECT_EQ(test::ReadAll(a), CameraJpeg());
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

// Every cut and every flipped byte of a journal is either refused or read whole; nothing is read
// past the end (the parse is bounds-checked; run it under the sanitizer build to see that too).
TEST_F(Undo, EveryCutAndFlippedByteIsReadSafely) {
  std::string good;
  {
    TempDir dir;
    FakeRunHost host;
    host.folder = dir.Path();
    for (const char* n : {"a.jpg", "b.jpg"}) host.files.Append(dir.Write(std::string("f/") + n, CameraJpeg()));
    host.op = NameOperation::Insert;
    host.fields.insPos = "0";
    host.fields.insStr = "x";
    host.stamps.ckHidden = host.stamps.chkExif = host.stamps.ckModify = true;
    host.stamps.dtpExif = host.stamps.dtModify = EncodeDate(2021, 7, 8);
    RunBatch(host);
    std::string newest;
    for (const auto& e : std::filesystem::directory_iterator(JournalFolder()))
      if (e.path().string() > newest) newest = e.path().string();
    good = test::ReadAll(newest);
  }  // the tree is gone: an undo that reads a journal finds nothing to change
  ASSERT_GT(good.size(), 64u);
  const std::string path = JournalFolder() + "/mutated.journal";
  auto check = [&](const std::string& bytes) {
    std::filesystem::remove(path);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    const UndoReport r = UndoJournal(path);
    if (!r.refused) {
      EXPECT_EQ(r.undone, 0u);
    }
  };
  for (std::size_t cut = 0; cut < good.size(); ++cut) check(good.substr(0, cut));
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x41);
    check(bad);
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace velloran
