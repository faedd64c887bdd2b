#include "engine/run_read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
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
  // The prefetcher goes with paths still waiting.
  {
    Prefetcher prefetcher(2, 8);
    for (int i = 0; i < 100; ++i) prefetcher.Ahead(i % 2 ? file : fifo, true);
  }
}

// Pages of a file's first 64 KiB that are in memory; -1 when it cannot be told.
int ResidentPages(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  const std::size_t length = 64 * 1024;
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return -1;
  unsigned char pages[64] = {};
  const long page = sysconf(_SC_PAGESIZE);
  int resident = -1;
  if (mincore(map, length, pages) == 0) {
    resident = 0;
    for (long i = 0; i < static_cast<long>(length) / page; ++i) resident += pages[i] & 1;
  }
  munmap(map, length);
  return resident;
}

// Drops a file's pages from memory; false where the volume keeps them (tmpfs).
bool Evict(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  return ResidentPages(path) == 0;
}

// Another user swaps a folder on the way to a listed photo for a link to a folder only root may
// read: the lookup and the read of the first blocks never reach the file behind the link, while
// the same photo in a folder left alone is read ahead.
TEST(RunReadAhead, AFolderSwappedForALinkOnTheWayIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the link must belong to another user";
  TempDir dir;
  const std::string photo(256 * 1024, 'p');
  dir.Write("t/s/x/a.jpg", photo);
  const std::string plain = dir.Write("t/s/y/a.jpg", photo);
  const std::string victim = dir.Write("victim/a.jpg", photo);
  ASSERT_EQ(chmod((dir / "victim").c_str(), 0700), 0);
  if (!Evict(victim) || !Evict(plain)) GTEST_SKIP() << "pages cannot be dropped on this volume";
  std::filesystem::rename(dir / "t/s/x", dir / "t/aside");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "t/s/x").c_str()), 0);
  ASSERT_EQ(lchown((dir / "t/s/x").c_str(), 4242, 4242), 0);
  ASSERT_EQ(lchown((dir / "t/s").c_str(), 4242, 4242), 0);
  PrefetchPath(dir / "t/s/x/a.jpg", true);
  PrefetchPath(plain, true);
  // The reads ahead finish in the background.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ResidentPages(plain) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GT(ResidentPages(plain), 0);
  EXPECT_EQ(ResidentPages(victim), 0);
}

// A worker stuck in a lookup (as in a folder of a dead mount) does not hold up the end of the
// run's read-ahead.
TEST(RunReadAhead, EndingDoesNotWaitForAStuckWorker) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> stuck{false};
  };
  const auto gate = std::make_shared<Gate>();
  SetPrefetchHookForTests([gate](const std::string& path) {
    if (path != "/stuck/a.jpg") return;
    gate->stuck = true;
    std::unique_lock lock(gate->mutex);
    gate->cv.wait(lock, [&] { return gate->release; });
  });
  auto prefetcher = std::make_unique<Prefetcher>(2, 8);
  for (int i = 0; i < 4; ++i) prefetcher->Ahead(i == 0 ? "/stuck/a.jpg" : "/missing/b.jpg", true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gate->stuck && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(gate->stuck);
  const auto start = std::chrono::steady_clock::now();
  prefetcher.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  SetPrefetchHookForTests(nullptr);
  {
    std::lock_guard lock(gate->mutex);
    gate->release = true;
  }
  gate->cv.notify_all();
}

}  // namespace
}  // namespace velloran
