// Reading ahead of a run: worker threads look up the files and folders the run will reach next (so
// their folders and inodes are in memory) and, for files whose photo date will be rewritten, ask
// the kernel to read the first blocks the scan reads (readahead of the first 64 KiB). Nothing is
// read into our memory, nothing on disk changes (readahead sets no access time), and a path the run
// never reaches is simply wasted work. The run hands paths over in its own order; when the workers
// are behind, new paths are dropped rather than waited for; the workers are woken once per batch of
// paths (a quarter of the queue), so the paths that come last may never be read ahead. While the
// lookups show that everything is already in memory, only a sample of the paths is looked up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velloran {

class Prefetcher {
 public:
  // The number of bytes of a file's start that are read ahead for the photo-date scan.
  static constexpr std::size_t kFirstBlocks = 64 * 1024;
  // A lookup that takes longer than this waited for the disk.
  static constexpr std::chrono::microseconds kColdLookup{40};

  // threads: at least one; queue: the most paths waiting at once.
  Prefetcher(int threads, std::size_t queue);
  ~Prefetcher();  // drops what is waiting, lets each worker finish its path, and joins them
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // A code-page path the run will reach; firstBlocks: its first blocks will be read too.
  // Returns false (and drops the path) when the queue is full.
  bool Ahead(const std::string& path, bool firstBlocks);

 private:
  struct Item {
    std::string path;
    bool firstBlocks;
  };
  void Work();

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Item> m_queue;
  static constexpr std::size_t kSample = 64;
  std::size_t m_limit, m_batch;
  unsigned m_inMemory = 0;  // a running share of paths found in memory, 1024 for all
  bool m_warm = false;
  std::size_t m_skipped = 0;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

// Looks up one path and reads its first blocks ahead, as a worker does; true when all it looked
// at was in memory already.
bool PrefetchPath(const std::string& path, bool firstBlocks);

// Threads worth starting for a run's read-ahead here: none on one core.
int DefaultPrefetchThreads();

// Worker threads worth starting beside the calling thread: none on one core, else the cores the
// process may run on less one for the caller, at most `most`.
int SpareCoreThreads(int most);

}  // namespace velloran
