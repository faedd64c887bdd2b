// Reading ahead of a run: worker threads look up the files and folders the run will reach next (so
// their folders and inodes are in memory) and, for files whose photo date will be rewritten, ask
// the kernel to read the first blocks the scan reads (readahead of the first 64 KiB). Nothing is
// read into our memory, nothing on disk changes (readahead sets no access time), and a path the run
// never reaches is simply wasted work. The run hands paths over in its own order; when the workers
// are behind, new paths are dropped rather than waited for; the workers are woken once per batch of
// paths (a quarter of the queue), so the paths that come last may never be read ahead. While the
// lookups show that everything is already in memory, only a sample of the paths is looked up.
// Every path is reached through the safe component walk (safe_path.h), so a link swapped into a
// folder on the way leads nowhere. The workers own what they use: ending the run's read-ahead never
// waits for them, even when one is stuck in a folder of a dead mount.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velloran {

class Prefetcher {
 public:
  // The number of bytes of a file's start that are read ahead for the photo-date scan.
  static constexpr std::size_t kFirstBlocks = 64 * 1024;
  // A lookup that takes longer than this waited for the disk.
  static constexpr std::chrono::microseconds kColdLookup{40};

  // threads: at least one; queue: the most paths waiting at once.
  Prefetcher(int threads, std::size_t queue);
  ~Prefetcher();  // drops what is waiting and tells the workers to end, without waiting for them
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // A code-page path the run will reach; firstBlocks: its first blocks will be read too.
  // Returns false (and drops the path) when the queue is full.
  bool Ahead(const std::string& path, bool firstBlocks);

 private:
  struct Shared;
  std::shared_ptr<Shared> m_s;
};

// Looks up one path and reads its first blocks ahead, as a worker does; true when all it looked
// at was in memory already.
bool PrefetchPath(const std::string& path, bool firstBlocks);

// Threads worth starting for a run's read-ahead here: none on one core.
int DefaultPrefetchThreads();

// Worker threads worth starting beside the calling thread: none on one core, else the cores the
// process may run on less one for the caller, at most `most`.
int SpareCoreThreads(int most);

// For tests: called on a worker thread with each path just before it is looked up (it may block).
// An empty function removes it.
void SetPrefetchHookForTests(std::function<void(const std::string& path)> hook);

}  // namespace velloran
