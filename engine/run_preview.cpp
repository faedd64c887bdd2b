#include "engine/run_preview.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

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

// Threads that share out one job at a time: pieces of a range [0, count), the calling thread helping.
class TaskPool {
 public:
  using Piece = std::function<void(std::size_t begin, std::size_t end)>;
  explicit TaskPool(int threads) {
    for (int t = 0; t < threads; ++t) m_threads.emplace_back([this] { Work(); });
  }
  ~TaskPool() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_quit = true;
    }
    m_wake.notify_all();
    for (auto& t : m_threads) t.join();
  }
  // Starts the job and returns at once; one job at a time, and Wait before the next.
  void Start(std::size_t count, std::size_t grain, Piece piece) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_piece = std::move(piece);
      m_count = count;
      m_grain = std::max<std::size_t>(grain, 1);
      m_next = 0;
      m_left = count;
      m_busy = true;
      ++m_generation;
    }
    m_wake.notify_all();
  }
  // Returns when the started job is done; the calling thread takes pieces too.
  void Wait() {
    Help();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return m_left == 0; });
    m_busy = false;
  }
  void Run(std::size_t count, std::size_t grain, Piece piece) {
    Start(count, grain, std::move(piece));
    Wait();
  }
  [[nodiscard]] bool Busy() const { return m_busy; }

 private:
  void Help() {
    const ResolvedFolderScope folders;
    for (;;) {
      std::size_t begin, end;
      const Piece* piece;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_next >= m_count) return;
        begin = m_next;
        end = std::min(m_count, begin + m_grain);
        m_next = end;
        piece = &m_piece;
      }
      (*piece)(begin, end);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_left -= end - begin;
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
  Piece m_piece;
  std::size_t m_count = 0, m_grain = 1, m_next = 0, m_left = 0;
  std::uint64_t m_generation = 0;
  bool m_quit = false, m_busy = false;
};

// The pool never outlives a job it works on, however a planner returns.
struct JoinOnExit {
  TaskPool* pool;
  ~JoinOnExit() {
    if (pool && pool->Busy()) pool->Wait();
  }
};

// Neighbours go together: they share a folder, and so a worker's folder cache.
constexpr std::size_t kGrab = 512;
constexpr std::size_t kChunk = 16384;
// The first screen is planned at once, before any lookups are shared out.
constexpr std::size_t kFirstScreen = 64;

bool Cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

unsigned LookFor(const StampControls& c, bool directory) {
  const bool deep = AttributeMask(c) || ChangesStamps(c) || (!directory && c.chkExif);
  return deep ? kCaptureXattrs : kCaptureStat;
}

void PlanOne(const std::string& path, bool directories, RunSettings& settings, const PreviewInput& in,
             PreviewDiskView& disk, const Probe* probe, EntryPlan* plan) {
  disk.SetProbe(probe);
  const std::string* newPath = probe ? &probe->newPath : nullptr;
  if (directories) PlanDirectory(path, settings, in.op, in.stamps, &disk, plan, newPath);
  else PlanFile(path, settings, in.op, in.stamps, &disk, plan, newPath);
  disk.SetProbe(nullptr);
}

// Plans paths[from...] one entry after another: chunk by chunk, the new paths worked out ahead on a
// copy of the settings (the rules depend on nothing but the path and the counters), the lookups made
// by the pool, and every entry planned in order with what was looked up while the pool looks up the
// next chunk.
bool PlanInOrder(const std::vector<std::string>& paths, std::size_t from, bool directories, RunSettings& settings,
                 const PreviewInput& in, PreviewDiskView& disk, TaskPool* pool, OutcomeSink& sink,
                 const std::atomic<bool>* cancel) {
  FolderNameCache names;
  EntryPlan plan;
  const unsigned what = LookFor(in.stamps, directories);
  std::size_t i = from;
  if (from == 0) {
    for (; i < paths.size() && i < kFirstScreen; ++i) {
      if (Cancelled(cancel)) return false;
      PlanOne(paths[i], directories, settings, in, disk, nullptr, &plan);
      sink.Add(plan.outcome);
    }
  }
  RunSettings ahead = settings;
  std::vector<Probe> chunks[2];
  auto fill = [&](std::vector<Probe>& chunk, std::size_t start) {
    const std::size_t end = std::min(paths.size(), start + kChunk);
    chunk.resize(end - start);
    for (std::size_t k = start; k < end; ++k) {
      Probe& p = chunk[k - start];
      p.oldPath = paths[k];
      p.newPath = directories ? BuildNewDirPath(paths[k], ahead, in.op) : BuildNewPath(paths[k], ahead, in.op);
      p.what = what;
      p.hasTaken = false;
    }
  };
  auto look = [&names](std::vector<Probe>& chunk) {
    return [&chunk, &names](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) RunProbe(&chunk[k], &names);
    };
  };
  const JoinOnExit join{pool};
  int current = 0;
  if (i < paths.size()) {
    fill(chunks[0], i);
    if (pool) pool->Start(chunks[0].size(), kGrab, look(chunks[0]));
  }
  while (i < paths.size()) {
    std::vector<Probe>& chunk = chunks[current];
    const std::size_t end = i + chunk.size();
    std::vector<Probe>& next = chunks[1 - current];
    if (end < paths.size()) fill(next, end);
    else next.clear();
    if (pool) {
      pool->Wait();
      if (!next.empty()) pool->Start(next.size(), kGrab, look(next));
    } else {
      for (Probe& p : chunk) RunProbe(&p, &names);
    }
    for (std::size_t k = i; k < end; ++k) {
      if (Cancelled(cancel)) return false;
      PlanOne(paths[k], directories, settings, in, disk, &chunk[k - i], &plan);
      sink.Add(plan.outcome);
    }
    i = end;
    current = 1 - current;
  }
  return true;
}

std::string_view FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view() : std::string_view(path.data(), slash + 1);
}

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// The files of the list planned folder by folder. A file's plan depends on the entries before it only
// through the names and attributes their plans give and take; while every new path stays in its
// folder, those are names of that folder alone, so each folder has its own view of the disk and the
// folders of a window of the list are planned on different threads, each in list order. The window's
// plans are handed on in list order while the next window's entries are looked up. A rename that
// leaves its folder ties folders together: from that window on the list is planned in order, over one
// view that takes over what the folders' views remember.
class FolderPlanner {
 public:
  FolderPlanner(const std::vector<std::string>& paths, RunSettings& settings, const PreviewInput& in,
                TaskPool& pool, OutcomeSink& sink, const std::atomic<bool>* cancel)
      : m_paths(paths), m_settings(settings), m_in(in), m_pool(pool), m_sink(sink), m_cancel(cancel),
        m_what(LookFor(in.stamps, false)) {}

  // False when cancelled; *resumeAt set (below paths.size()) when the rest must be planned in order.
  bool Plan(std::size_t* resumeAt) {
    *resumeAt = m_paths.size();
    const JoinOnExit join{&m_pool};
    Window windows[2];
    int current = 0;
    // The first screen is a small window of its own, planned by this thread at once.
    std::size_t next = Fill(windows[0], 0, std::min(m_paths.size(), kFirstScreen), false);
    if (windows[0].cross.load()) {
      *resumeAt = 0;
      return true;
    }
    if (!PlanWindow(windows[0], false)) return false;
    for (;;) {
      Window& done = windows[current];
      Window& coming = windows[1 - current];
      const bool more = next < m_paths.size();
      // The next window is looked up while this one is handed on.
      if (more) next = Fill(coming, next, std::min(m_paths.size(), next + kWindow), true);
      for (EntryOutcome& o : done.outcomes) m_sink.Add(o);
      if (!more) return true;
      m_pool.Wait();
      if (Cancelled(m_cancel)) return false;
      if (coming.cross.load()) {
        *resumeAt = coming.from;
        return true;
      }
      if (!PlanWindow(coming, true)) return false;
      current = 1 - current;
    }
  }

  // One view holding what every folder's view remembers.
  std::unique_ptr<PreviewDiskView> Merged() {
    auto disk = MakePreviewDisk();
    for (auto& [folder, group] : m_folders) disk->Absorb(*group->disk);
    return disk;
  }

 private:
  static constexpr std::size_t kWindow = 32768;
  struct Group {
    std::unique_ptr<PreviewDiskView> disk = MakePreviewDisk();
    std::vector<std::uint32_t> entries;  // the window's entries of this folder, in order
  };
  struct Window {
    std::size_t from = 0;
    RunSettings settings;  // as they stand at entry `from`
    std::vector<Probe> probes;
    std::vector<EntryOutcome> outcomes;
    std::vector<Group*> groups;
    std::atomic<bool> cross{false};
  };

  // Works out the new paths of [from, to) and looks their entries up (on the pool when async, else
  // on this thread); returns `to`.
  std::size_t Fill(Window& w, std::size_t from, std::size_t to, bool async) {
    w.from = from;
    w.settings = m_settings;
    AdvanceCounters(m_settings, m_in.op, to - from);
    w.probes.resize(to - from);
    w.outcomes.resize(to - from);
    w.cross = false;
    // Each window lists the folders it renames into afresh; the listings of the last are let go.
    m_names.Clear();
    TaskPool::Piece piece = [this, &w](std::size_t b, std::size_t e) {
      RunSettings local = w.settings;
      AdvanceCounters(local, m_in.op, b);
      for (std::size_t k = b; k < e; ++k) {
        Probe& p = w.probes[k];
        p.oldPath = m_paths[w.from + k];
        p.newPath = BuildNewPath(p.oldPath, local, m_in.op);
        p.what = m_what;
        p.hasTaken = false;
        if (FolderOf(p.newPath) != FolderOf(p.oldPath)) w.cross = true;
        RunProbe(&p, &m_names);
      }
    };
    if (async) m_pool.Start(to - from, kGrab, std::move(piece));
    else piece(0, to - from);
    return to;
  }

  // Sorts the window's entries by folder and plans each folder's share in order.
  bool PlanWindow(Window& w, bool shared) {
    w.groups.clear();
    std::string_view last;
    Group* group = nullptr;
    for (std::size_t k = 0; k < w.probes.size(); ++k) {
      const std::string_view folder = FolderOf(m_paths[w.from + k]);
      if (!group || folder != last) {
        auto it = m_folders.find(folder);
        if (it == m_folders.end()) it = m_folders.emplace(std::string(folder), std::make_unique<Group>()).first;
        group = it->second.get();
        last = folder;
      }
      if (group->entries.empty()) w.groups.push_back(group);
      group->entries.push_back(static_cast<std::uint32_t>(k));
    }
    std::atomic<bool> stopped{false};
    TaskPool::Piece piece = [this, &w, &stopped](std::size_t b, std::size_t e) {
      EntryPlan plan;
      RunSettings local = w.settings;
      for (std::size_t g = b; g < e; ++g) {
        Group& group = *w.groups[g];
        for (const std::uint32_t k : group.entries) {
          if (Cancelled(m_cancel)) {
            stopped = true;
            break;
          }
          PlanOne(m_paths[w.from + k], false, local, m_in, *group.disk, &w.probes[k], &plan);
          w.outcomes[k] = std::move(plan.outcome);
        }
        group.entries.clear();
      }
    };
    if (shared) m_pool.Run(w.groups.size(), 1, std::move(piece));
    else piece(0, w.groups.size());
    return !stopped.load();
  }

  const std::vector<std::string>& m_paths;
  RunSettings& m_settings;  // as they stand after the entries filled so far
  const PreviewInput& m_in;
  TaskPool& m_pool;
  OutcomeSink& m_sink;
  const std::atomic<bool>* m_cancel;
  const unsigned m_what;
  FolderNameCache m_names;
  std::unordered_map<std::string, std::unique_ptr<Group>, ViewHash, std::equal_to<>> m_folders;
};

}  // namespace

bool PreviewRun(const PreviewInput& input, OutcomeSink& sink, const std::atomic<bool>* cancel, int workers) {
  const ResolvedFolderScope folders;
  const std::size_t total = input.files.size() + (input.dirPass ? input.dirs.size() : 0);
  // The lookups are system calls on many entries each: every spare core takes a share.
  const int threads = workers >= 0 ? workers : total > 1024 ? SpareCoreThreads(15) : 0;
  std::unique_ptr<TaskPool> pool = threads > 0 ? std::make_unique<TaskPool>(threads) : nullptr;
  RunSettings settings = TakeRunSettings(input.fields);
  settings.fileCount = static_cast<int>(input.files.size());
  std::unique_ptr<PreviewDiskView> disk;
  if (pool) {
    RunSettings resume = settings;
    FolderPlanner planner(input.files, resume, input, *pool, sink, cancel);
    std::size_t resumeAt = 0;
    if (!planner.Plan(&resumeAt)) return false;
    if (resumeAt == input.files.size() && !input.dirPass) return true;
    disk = planner.Merged();
    if (resumeAt < input.files.size()) {
      AdvanceCounters(settings, input.op, resumeAt);
      if (!PlanInOrder(input.files, resumeAt, false, settings, input, *disk, pool.get(), sink, cancel)) return false;
    }
  } else {
    disk = MakePreviewDisk();
    if (!PlanInOrder(input.files, 0, false, settings, input, *disk, nullptr, sink, cancel)) return false;
  }
  if (!input.dirPass) return true;
  // The directory pass takes its own snapshot: counters start again.
  RunSettings dirSettings = TakeRunSettings(input.fields);
  return PlanInOrder(input.dirs, 0, true, dirSettings, input, *disk, pool.get(), sink, cancel);
}

}  // namespace velloran
