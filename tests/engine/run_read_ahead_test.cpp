#include "engine/run_read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/batch_run.h"
#include "platform/datetime.h"
#include "platform/fs/prefetch.h"
#include "tests/engine/fake_run_host.h"
#include "tests/photo/jpeg_fixture.h"
#include "tests/temp_dir.h"

namespace velloran {
namespace {

using test::FakeRunHost;
using test::TempDir;

// What a run left on disk: every entry's name with its content and modification time.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    // A folder's own time is the moment of the renames in it, unless the directory pass set it.
    std::string value = std::to_string(st.st_mode);
    if (!S_ISDIR(st.st_mode)) value += " " + std::to_string(st.st_mtim.tv_sec);
    if (S_ISREG(st.st_mode)) value += " " + test::ReadAll(e.path());
    out[e.path().string().substr(root.size())] = value;
  }
  return out;
}

struct Outcome {
  std::map<std::string, std::string> disk;
  int changeCount = 0, dirChangeCount = 0;
  int itemsRead = 0;
};

// One run over a fresh tree of 200 files (more than the read-ahead's distance) and 20 folders:
// camera pictures, other files and a FIFO, with a rename rule, the hidden box, a modification date
// and the photo date; the list is made shorter when the run reaches `shortenAt`, and Stop is
// pressed at `stopAt` (-1: never).
Outcome RunOnce(int threads, int shortenAt, int stopAt) {
  SetRunReadAheadThreads(threads);
  TempDir dir;
  FakeRunHost host;
  host.folder = dir.Path();
  const std::string picture = test::Jpeg({test::ExifApp1(test::Tiff(test::ExifBlock{}))});
  for (int i = 0; i < 200; ++i) {
    const std::string name = "d" + std::to_string(i % 20) + "/IMG_" + std::to_string(i) + (i % 3 ? ".jpg" : ".txt");
    host.files.Append(dir.Write(name, i % 3 ? picture : "text"));
  }
  mkfifo((dir / "d0/IMG_fifo.jpg").c_str(), 0644);
  host.files.Append(dir / "d0/IMG_fifo.jpg");
  // Every entry starts with the same times, and the new ones have a fixed time of day, so that two
  // runs a second apart leave the same stamps.
  const timespec start[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
  for (int i = 0; i < host.files.Count(); ++i)
    utimensat(AT_FDCWD, host.files.At(i).c_str(), start, AT_SYMLINK_NOFOLLOW);
  for (int i = 0; i < 20; ++i) host.dirs.Append(dir / ("d" + std::to_string(i)));
  host.op = NameOperation::Replace;
  host.fields.repOrg = "IMG_";
  host.fields.repNew = "P<1>_";
  host.stamps.ckHidden = true;
  host.stamps.ckModify = true;
  host.stamps.dtModify = EncodeDate(2021, 3, 4);
  host.stamps.chkTime = true;
  host.stamps.dtpTime = EncodeTime(10, 20, 30, 0);
  host.stamps.chkExif = true;
  host.stamps.dtpExif = EncodeDate(2022, 5, 6);
  host.dirPass = true;
  Outcome out;
  host.onItem = [&](FakeRunHost& h) {
    ++out.itemsRead;
    if (out.itemsRead == shortenAt) {
      for (int k = 0; k < 10; ++k) h.files.Delete(h.files.Count() - 1);
    }
    if (out.itemsRead == stopAt) h.stop = true;
  };
  RunBatch(host);
  SetRunReadAheadThreads(-1);
  out.disk = Snapshot(dir.Path());
  out.changeCount = host.changeCount;
  out.dirChangeCount = host.dirChangeCount;
  return out;
}

TEST(RunReadAhead, SameResultsWithAndWithout) {
  const struct {
    int shortenAt, stopAt;
  } cases[] = {{-1, -1}, {-1, 150}, {195, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.shortenAt) + " " + std::to_string(c.stopAt));
    const Outcome plain = RunOnce(0, c.shortenAt, c.stopAt);
    const Outcome ahead = RunOnce(3, c.shortenAt, c.stopAt);
    EXPECT_EQ(ahead.disk, plain.disk);
    EXPECT_EQ(ahead.changeCount, plain.changeCount);
    EXPECT_EQ(ahead.dirChangeCount, plain.dirChangeCount);
    EXPECT_EQ(ahead.itemsRead, plain.itemsRead);
  }
  // The cases do what they say: every entry changed; a stop at the 150th.
  EXPECT_EQ(RunOnce(3, -1, -1).changeCount, 201);  // the FIFO is renamed too
  EXPECT_EQ(RunOnce(3, -1, 150).changeCount, 150);
}

TEST(RunReadAhead, LookingAheadChangesNothingOnDisk) {
  TempDir dir;
  const std::string file = dir.Write("old.jpg", std::string(100'000, 'x'));
  const timespec old[2] = {{1'000'000'000, 0}, {1'100'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  const std::string fifo = dir / "fifo.jpg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string link = dir / "link.jpg";
  ASSERT_EQ(symlink("old.jpg", link.c_str()), 0);
  const std::string folder = dir.Mkdir("folder");
  for (const std::string& p : {file, fifo, link, folder, dir / "missing.jpg"}) {
    SCOPED_TRACE(p);
    struct stat before {}, after {};
    const bool exists = lstat(p.c_str(), &before) == 0;
    PrefetchPath(p, true);
    PrefetchPath(p, false);
    ASSERT_EQ(lstat(p.c_str(), &after) == 0, exists);
    if (!exists) continue;
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  }
  // The workers are joined when the prefetcher goes, with paths still waiting.
  {
    Prefetcher prefetcher(2, 8);
    for (int i = 0; i < 100; ++i) prefetcher.Ahead(i % 2 ? file : fifo, true);
  }
}

}  // namespace
}  // namespace velloran
