#include "platform/fs/prefetch.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/fs/fs.h"
#include "platform/fs/safe_path.h"

namespace velloran {

namespace {

// cachestat(2) (Linux 6.5) counts the pages of a range that are in memory, without reading them.
constexpr long kSysCachestat = 451;
struct CachestatRange {
  std::uint64_t off, len;
};
struct Cachestat {
  std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
};

// True when the first blocks are known to be in memory already.
bool FirstBlocksCached(int fd, std::uint64_t size) {
  const std::uint64_t len = std::min<std::uint64_t>(size, Prefetcher::kFirstBlocks);
  CachestatRange range{0, len};
  Cachestat stat{};
  if (syscall(kSysCachestat, fd, &range, &stat, 0) != 0) return false;
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return stat.cached >= (len + page - 1) / page;
}

std::atomic<bool> g_hookSet{false};
std::mutex g_hookMutex;
std::function<void(const std::string&)> g_hook;

}  // namespace

void SetPrefetchHookForTests(std::function<void(const std::string& path)> hook) {
  std::lock_guard lock(g_hookMutex);
  g_hook = std::move(hook);
  g_hookSet.store(static_cast<bool>(g_hook), std::memory_order_release);
}

bool PrefetchPath(const std::string& path, bool firstBlocks) {
  const auto native = NativePath(path);
  if (!native) return true;
  struct stat st {};
  // The lookup brings the folders on the way and the inode into memory; links are not followed.
  const auto start = std::chrono::steady_clock::now();
  const auto parent = ResolveParent(*native);
  if (!parent) return true;
  const char* name = parent->name.c_str();
  if (fstatat(parent->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (!firstBlocks || !S_ISREG(st.st_mode) || st.st_size == 0)
    return std::chrono::steady_clock::now() - start < Prefetcher::kColdLookup;
  // Only a regular file is opened (never a device or a FIFO, whose open can act), and only one that
  // is still the inode just looked up.
  const int fd = openat(parent->fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return true;
  bool cached = true;
  struct stat now {};
  if (fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
    cached = FirstBlocksCached(fd, static_cast<std::uint64_t>(now.st_size));
    if (!cached) readahead(fd, 0, Prefetcher::kFirstBlocks);
  }
  close(fd);
  return cached;
}

int SpareCoreThreads(int most) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  if (cores <= 1) return 0;
  return std::min(cores - 1, most);
}

// Each thread waits on one lookup at a time; a few keep the disk busy without crowding the run.
int DefaultPrefetchThreads() { return SpareCoreThreads(3); }

// What the workers use; each worker holds it, so it outlives the Prefetcher.
struct Prefetcher::Shared {
  struct Item {
    std::string path;
    bool firstBlocks;
  };
  static constexpr std::size_t kSample = 64;
  Shared(std::size_t limit) : limit(limit), batch(std::max<std::size_t>(limit / 4, 1)) {}

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Item> queue;
  std::size_t limit, batch;
  unsigned inMemory = 0;  // a running share of paths found in memory, 1024 for all
  bool warm = false;
  std::size_t skipped = 0;
  bool stop = false;

  void Work() {
    // The folder of the last path stays resolved for the next path in it.
    ResolvedFolderScope scope;
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return stop || !queue.empty(); });
      if (stop) return;
      Item item = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      if (g_hookSet.load(std::memory_order_acquire)) {
        std::function<void(const std::string&)> hook;
        {
          std::lock_guard hookLock(g_hookMutex);
          hook = g_hook;
        }
        if (hook) hook(item.path);
      }
      bool inMemoryNow = true;
      try {
        inMemoryNow = PrefetchPath(item.path, item.firstBlocks);
      } catch (...) {
        // Reading ahead is only a help: a failure here leaves the run as it is.
      }
      lock.lock();
      // Warm while nearly every recent path was in memory already.
      inMemory = inMemory * 15 / 16 + (inMemoryNow ? 64 : 0);
      warm = inMemory >= 64 * 15;
    }
  }
};

Prefetcher::Prefetcher(int threads, std::size_t queue)
    : m_s(std::make_shared<Shared>(std::max<std::size_t>(queue, 1))) {
  for (int i = 0; i < std::max(threads, 1); ++i) std::thread([s = m_s] { s->Work(); }).detach();
}

Prefetcher::~Prefetcher() {
  {
    std::lock_guard lock(m_s->mutex);
    m_s->stop = true;
    m_s->queue.clear();
  }
  m_s->cv.notify_all();
}

bool Prefetcher::Ahead(const std::string& path, bool firstBlocks) {
  Shared& s = *m_s;
  bool wake;
  {
    std::lock_guard lock(s.mutex);
    if (s.queue.size() >= s.limit) return false;
    // With everything already in memory, reading ahead only crowds the run: then only one path in
    // kSample is looked up, to notice when the files come from the disk again.
    if (s.warm && s.skipped++ % Shared::kSample != 0) return false;
    s.queue.push_back({path, firstBlocks});
    // Waking a thread costs the run more than a lookup in a warm cache, so the workers are woken
    // once per batch of paths, and then go through the whole queue.
    wake = s.queue.size() == s.batch;
  }
  if (wake) s.cv.notify_all();
  return true;
}

}  // namespace velloran
