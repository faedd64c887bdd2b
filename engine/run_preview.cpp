#include "engine/run_preview.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/fs/fs.h"
#include "platform/fs/prefetch.h"

namespace velloran {

PreviewInput TakePreviewInput(RunHost& host) {
  PreviewInput in;
  EntryList& files = host.Files();
  EntryList& dirs = host.Dirs();
  const int fileCount = files.Count();
  in.files.reserve(static_cast<std::size_t>(fileCount));
  for (int i = 0; i < fileCount; ++i) in.files.push_back(files.At(i));
  in.fields = host.NameFields();
  in.op = host.CheckedOperation();
  in.stamps = host.StampSettings();
  in.dirPass = host.DirPassChecked();
  if (in.dirPass) {
    const int dirCount = dirs.Count();
    in.dirs.reserve(static_cast<std::size_t>(dirCount));
    for (int i = 0; i < dirCount; ++i) in.dirs.push_back(dirs.At(i));
  }
  return in;
}

namespace {

constexpr std::size_t kGrab = 512;

// Workers that look up a chunk of entries ahead of the planner, each with its own folder cache.
// The plan itself stays one sequential pass in list order; only the lookups run in parallel.
class ProbePool {
 public:
  explicit ProbePool(int threads) {
    for (int t = 0; t < threads; ++t) m_threads.emplace_back([this] { Work(); });
  }
  ~ProbePool() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_quit = true;
    }
    m_wake.notify_all();
    for (auto& t : m_threads) t.join();
  }
  // Looks up every probe of the chunk; returns when all are done (the calling thread helps).
  void Run(std::vector<Probe>& chunk) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_chunk = &chunk;
      m_next = 0;
      m_left = chunk.size();
      ++m_generation;
    }
    m_wake.notify_all();
    Help();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return m_left == 0; });
    m_chunk = nullptr;
  }

 private:
  void Help() {
    const ResolvedFolderScope folders;
    for (;;) {
      std::size_t i;
      std::vector<Probe>* chunk;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_chunk || m_next >= m_chunk->size()) return;
        // Runs of neighbours go together: they share a folder, and so the worker's folder cache.
        i = m_next;
        m_next = std::min(m_chunk->size(), m_next + kGrab);
        chunk = m_chunk;
      }
      const std::size_t end = std::min(chunk->size(), i + kGrab);
      for (std::size_t k = i; k < end; ++k) RunProbe(&(*chunk)[k]);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_left -= end - i;
      if (m_left == 0) m_done.notify_all();
    }
  }
  void Work() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [&] { return m_quit || m_generation != seen; });
        if (m_quit) return;
        seen = m_generation;
      }
      Help();
    }
  }

  std::vector<std::thread> m_threads;
  std::mutex m_mutex;
  std::condition_variable m_wake, m_done;
  std::vector<Probe>* m_chunk = nullptr;
  std::size_t m_next = 0, m_left = 0;
  std::uint64_t m_generation = 0;
  bool m_quit = false;
};

constexpr std::size_t kChunk = 16384;

unsigned LookFor(const StampControls& c, bool directory) {
  const bool deep = AttributeMask(c) || ChangesStamps(c) || (!directory && c.chkExif);
  return deep ? kCaptureXattrs : kCaptureStat;
}

// Plans one list: chunk by chunk, the new paths worked out ahead on a copy of the settings (the
// rules depend on nothing but the path and the counters), the lookups made by the pool, then every
// entry planned in order with what was looked up.
bool PlanList(const std::vector<std::string>& paths, bool directories, RunSettings& settings, const PreviewInput& in,
              PreviewDiskView& disk, ProbePool* pool, OutcomeSink& sink, const std::atomic<bool>* cancel) {
  EntryPlan plan;
  std::vector<Probe> chunk;
  const unsigned what = LookFor(in.stamps, directories);
  // The first screen is planned at once, without waiting for a chunk of lookups.
  std::size_t i = 0;
  for (; i < paths.size() && i < 64; ++i) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return false;
    if (directories) PlanDirectory(paths[i], settings, in.op, in.stamps, &disk, &plan);
    else PlanFile(paths[i], settings, in.op, in.stamps, &disk, &plan);
    sink.Add(plan.outcome);
  }
  while (i < paths.size()) {
    const std::size_t end = std::min(paths.size(), i + kChunk);
    chunk.resize(end - i);
    RunSettings ahead = settings;
    for (std::size_t k = i; k < end; ++k) {
      Probe& p = chunk[k - i];
      p.oldPath = paths[k];
      p.newPath = directories ? BuildNewDirPath(paths[k], ahead, in.op) : BuildNewPath(paths[k], ahead, in.op);
      p.what = what;
      p.hasTaken = false;
    }
    if (pool) pool->Run(chunk);
    else for (Probe& p : chunk) RunProbe(&p);
    for (std::size_t k = i; k < end; ++k) {
      if (cancel && cancel->load(std::memory_order_relaxed)) return false;
      disk.SetProbe(&chunk[k - i]);
      if (directories) PlanDirectory(paths[k], settings, in.op, in.stamps, &disk, &plan);
      else PlanFile(paths[k], settings, in.op, in.stamps, &disk, &plan);
      disk.SetProbe(nullptr);
      sink.Add(plan.outcome);
    }
    i = end;
  }
  return true;
}

}  // namespace

bool PreviewRun(const PreviewInput& input, OutcomeSink& sink, const std::atomic<bool>* cancel) {
  const ResolvedFolderScope folders;
  const std::unique_ptr<PreviewDiskView> disk = MakePreviewDisk();
  const std::size_t total = input.files.size() + (input.dirPass ? input.dirs.size() : 0);
  const int threads = total > 1024 ? std::min(15, DefaultPrefetchThreads()) : 0;
  std::unique_ptr<ProbePool> pool = threads > 0 ? std::make_unique<ProbePool>(threads) : nullptr;
  RunSettings settings = TakeRunSettings(input.fields);
  settings.fileCount = static_cast<int>(input.files.size());
  if (!PlanList(input.files, false, settings, input, *disk, pool.get(), sink, cancel)) return false;
  if (!input.dirPass) return true;
  // The directory pass takes its own snapshot: counters start again.
  RunSettings dirSettings = TakeRunSettings(input.fields);
  return PlanList(input.dirs, true, dirSettings, input, *disk, pool.get(), sink, cancel);
}

}  // namespace velloran
