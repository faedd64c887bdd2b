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
      // Each chunk lists the folders it renames into afresh; the last chunk's listings go.
      names.Clear();
      if (!next.empty()) pool->Start(next.size(), kGrab, look(next));
    } else {
      names.Clear();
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
// folders of a window of the list are planned on different threads, each in list order. Three
// windows are under way at once: while one window's folders are planned, the next window's entries
// are looked up by the same threads, and the one before is handed on in list order. A rename that
// leaves its folder ties folders together: from that window on the list is planned in order, over one
// view that takes over what the folders' views remember.
class FolderPlanner {
 public:
  FolderPlanner(const std::vector<std::string>& paths, RunSettings& settings, const PreviewInput& in,
                TaskPool& pool, OutcomeSink& sink, const std::atomic<bool>* cancel, std::size_t window)
      : m_paths(paths), m_settings(settings), m_in(in), m_pool(pool), m_sink(sink), m_cancel(cancel),
        m_what(LookFor(in.stamps, false)), m_window(window ? window : kWindow) {}

  // False when cancelled; *resumeAt set (below paths.size()) when the rest must be planned in order.
  bool Plan(std::size_t* resumeAt) {
    *resumeAt = m_paths.size();
    const JoinOnExit join{&m_pool};
    // The first screen is a small window of its own, looked up and planned by this thread at once.
    Window* first = &m_windows[0];
    Prepare(*first, 0, kFirstScreen);
    FillPiece(*first, 0, first->Size());
    if (first->cross.load()) {
      *resumeAt = 0;
      return true;
    }
    for (std::size_t t = 0; t < first->tasks.size(); ++t)
      if (!PlanTask(*first, t)) return false;
    Emit(*first);
    if (first->to == m_paths.size()) return true;
    // The first full window is looked up on its own; from then on each job plans one window and
    // looks up the next. This thread sorts the window after those two while the job runs, so that
    // the workers never wait for it.
    Window* planning = &m_windows[1];
    Prepare(*planning, first->to, m_window);
    m_names.Clear();
    Window* filling = nullptr;
    m_pool.Start(Pieces(*planning), 1, [this, planning](std::size_t b, std::size_t e) {
      for (std::size_t p = b; p < e; ++p) FillPiece(*planning, p * kGrab, std::min(planning->Size(), (p + 1) * kGrab));
    });
    if (planning->to < m_paths.size()) {
      filling = &m_windows[2];
      Prepare(*filling, planning->to, m_window);
    }
    m_pool.Wait();
    if (Cancelled(m_cancel)) return false;
    if (planning->cross.load()) {
      *resumeAt = planning->from;
      return true;
    }
    Window* handing = nullptr;
    std::vector<Window*> spare = {&m_windows[0], &m_windows[3]};
    for (;;) {
      const std::size_t tasks = planning->tasks.size();
      const std::size_t pieces = filling ? Pieces(*filling) : 0;
      std::atomic<bool> stopped{false};
      // Each window lists the folders it renames into afresh; the last window's listings go.
      m_names.Clear();
      m_pool.Start(tasks + pieces, 1, [this, planning, filling, tasks, &stopped](std::size_t b, std::size_t e) {
        for (std::size_t p = b; p < e; ++p) {
          if (p < tasks) {
            if (!PlanTask(*planning, p)) stopped = true;
          } else {
            const std::size_t piece = p - tasks;
            FillPiece(*filling, piece * kGrab, std::min(filling->Size(), (piece + 1) * kGrab));
          }
        }
      });
      if (handing) Emit(*handing);
      Window* next = nullptr;
      if (filling && filling->to < m_paths.size()) {
        next = spare.back();
        spare.pop_back();
        Prepare(*next, filling->to, m_window);
      }
      m_pool.Wait();
      if (stopped.load() || Cancelled(m_cancel)) return false;
      if (!filling) {
        Emit(*planning);
        return true;
      }
      if (filling->cross.load()) {
        Emit(*planning);
        *resumeAt = filling->from;
        return true;
      }
      if (handing) spare.push_back(handing);
      handing = planning;
      planning = filling;
      filling = next;
    }
  }

  // One view holding what every folder's view remembers.
  std::unique_ptr<PreviewDiskView> Merged() {
    auto disk = MakePreviewDisk();
    for (auto& [folder, group] : m_folders) disk->Absorb(*group->disk);
    return disk;
  }

 private:
  static constexpr std::size_t kWindow = 65536;
  struct Group {
    std::unique_ptr<PreviewDiskView> disk = MakePreviewDisk();
    // Which window last gave this folder a task, and that task (written by the thread that sorts
    // the windows; the planning threads touch only `disk`).
    std::uint64_t window = 0;
    std::size_t task = 0;
  };
  struct Task {
    Group* group = nullptr;
    std::vector<std::uint32_t> entries;  // the window's entries of this folder, in order
  };
  struct Window {
    std::uint64_t id = 0;
    std::size_t from = 0, to = 0;
    RunSettings settings;  // as they stand at entry `from`
    std::vector<Probe> probes;
    std::vector<EntryOutcome> outcomes;
    std::vector<Task> tasks;
    std::atomic<bool> cross{false};
    [[nodiscard]] std::size_t Size() const { return to - from; }
  };

  static std::size_t Pieces(const Window& w) { return (w.Size() + kGrab - 1) / kGrab; }

  // Takes up to `most` entries from `from` as the window's range and sorts them by folder (paths
  // only).
  void Prepare(Window& w, std::size_t from, std::size_t most) {
    const std::size_t to = std::min(m_paths.size(), from + most);
    w.id = ++m_windowIds;
    w.from = from;
    w.to = to;
    w.settings = m_settings;
    AdvanceCounters(m_settings, m_in.op, to - from);
    w.probes.resize(to - from);
    w.outcomes.resize(to - from);
    w.cross = false;
    w.tasks.clear();
    std::string_view last;
    Group* group = nullptr;
    for (std::size_t k = 0; k < w.Size(); ++k) {
      const std::string_view folder = FolderOf(m_paths[from + k]);
      if (!group || folder != last) {
        auto it = m_folders.find(folder);
        if (it == m_folders.end()) it = m_folders.emplace(std::string(folder), std::make_unique<Group>()).first;
        group = it->second.get();
        last = folder;
        if (group->window != w.id) {
          group->window = w.id;
          group->task = w.tasks.size();
          w.tasks.push_back(Task{group, {}});
        }
      }
      w.tasks[group->task].entries.push_back(static_cast<std::uint32_t>(k));
    }
  }

  // Works out the new paths of the window's entries [b, e) and looks them up.
  void FillPiece(Window& w, std::size_t b, std::size_t e) {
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
  }

  // Plans one folder's entries of the window, in order; false when cancelled.
  bool PlanTask(Window& w, std::size_t t) {
    EntryPlan plan;
    RunSettings local = w.settings;
    Task& task = w.tasks[t];
    for (const std::uint32_t k : task.entries) {
      if (Cancelled(m_cancel)) return false;
      PlanOne(m_paths[w.from + k], false, local, m_in, *task.group->disk, &w.probes[k], &plan);
      w.outcomes[k] = std::move(plan.outcome);
    }
    return true;
  }

  void Emit(Window& w) {
    for (EntryOutcome& o : w.outcomes) m_sink.Add(o);
  }

  const std::vector<std::string>& m_paths;
  RunSettings& m_settings;  // as they stand after the entries prepared so far
  const PreviewInput& m_in;
  TaskPool& m_pool;
  OutcomeSink& m_sink;
  const std::atomic<bool>* m_cancel;
  const unsigned m_what;
  const std::size_t m_window;
  // Listings of the folders new names go to, shared by the threads looking up a window.
  FolderNameCache m_names;
  std::unordered_map<std::string, std::unique_ptr<Group>, ViewHash, std::equal_to<>> m_folders;
  std::uint64_t m_windowIds = 0;
  Window m_windows[4];
};

}  // namespace

bool PreviewRun(const PreviewInput& input, OutcomeSink& sink, const std::atomic<bool>* cancel, int workers,
                std::size_t window) {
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
    FolderPlanner planner(input.files, resume, input, *pool, sink, cancel, window);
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
