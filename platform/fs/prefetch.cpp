#include "platform/fs/prefetch.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>

#include "platform/fs/fs.h"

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

}  // namespace

bool PrefetchPath(const std::string& path, bool firstBlocks) {
  const auto native = NativePath(path);
  if (!native) return true;
  struct stat st {};
  // The lookup brings the folders on the way and the inode into memory; links are not followed.
  const auto start = std::chrono::steady_clock::now();
  if (fstatat(AT_FDCWD, native->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (!firstBlocks || !S_ISREG(st.st_mode) || st.st_size == 0)
    return std::chrono::steady_clock::now() - start < Prefetcher::kColdLookup;
  // Only a regular file is opened (never a device or a FIFO, whose open can act), and only one that
  // is still the inode just looked up.
  const int fd = open(native->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

Prefetcher::Prefetcher(int threads, std::size_t queue)
    : m_limit(std::max<std::size_t>(queue, 1)), m_batch(std::max<std::size_t>(m_limit / 4, 1)) {
  for (int i = 0; i < std::max(threads, 1); ++i) m_threads.emplace_back([this] { Work(); });
}

Prefetcher::~Prefetcher() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
    m_queue.clear();
  }
  m_cv.notify_all();
  for (auto& t : m_threads) t.join();
}

bool Prefetcher::Ahead(const std::string& path, bool firstBlocks) {
  bool wake;
  {
    std::lock_guard lock(m_mutex);
    if (m_queue.size() >= m_limit) return false;
    // With everything already in memory, reading ahead only crowds the run: then only one path in
    // kSample is looked up, to notice when the files come from the disk again.
    if (m_warm && m_skipped++ % kSample != 0) return false;
    m_queue.push_back({path, firstBlocks});
    // Waking a thread costs the run more than a lookup in a warm cache, so the workers are woken
    // once per batch of paths, and then go through the whole queue.
    wake = m_queue.size() == m_batch;
  }
  if (wake) m_cv.notify_all();
  return true;
}

void Prefetcher::Work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_cv.wait(lock, [&] { return m_stop || !m_queue.empty(); });
    if (m_stop) return;
    Item item = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    const bool inMemory = PrefetchPath(item.path, item.firstBlocks);
    lock.lock();
    // Warm while nearly every recent path was in memory already.
    m_inMemory = m_inMemory * 15 / 16 + (inMemory ? 64 : 0);
    m_warm = m_inMemory >= 64 * 15;
  }
}

}  // namespace velloran
