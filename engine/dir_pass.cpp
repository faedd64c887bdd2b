#include "engine/dir_pass.h"

#include <memory>

#include "engine/run_journal.h"
#include "engine/run_outcome.h"
#include "platform/fs/fs.h"
#include "platform/pump.h"

namespace velloran {

namespace {

// Closes a directory handle on every way out of one entry.
class DirHandle {
 public:
  explicit DirHandle(const std::string& path)
      : m_handle(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | std::uint32_t{FILE_ATTRIBUTE_NORMAL})) {}
  ~DirHandle() {
    if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  [[nodiscard]] bool Valid() const { return m_handle != INVALID_HANDLE_VALUE; }
  [[nodiscard]] THandle Get() const { return m_handle; }

 private:
  THandle m_handle;
};

// Rename, attributes and time stamps of one directory, as planned. It adds 1 to `changed` at its
// first success, so an error later in the entry leaves what was already counted.
void ChangeDirectory(EntryPlan& plan, const StampControls& controls, RunJournal* journal, int& changed) {
  EntryOutcome& o = plan.outcome;
  if (!plan.tries) return;
  bool counted = false;
  auto count = [&] {
    if (!counted) ++changed;
    counted = true;
  };
  const bool journaled = journal && plan.old.found;
  if (journaled) journal->Before(plan);
  bool renamed = false;
  struct AfterGuard {
    RunJournal* journal;
    EntryPlan& plan;
    bool& renamed;
    ~AfterGuard() {
      if (journal) journal->After(plan, renamed);
    }
  } after{journaled ? journal : nullptr, plan, renamed};
  std::string path = o.oldPath;
  // BuildNewDirPath leaves a path without "/" alone (no counter moves for it).
  // A failed rename does not stop the attribute and time steps: they act on the old path.
  if (o.newPath != path) {
    if (RenameFile(path, o.newPath)) {
      path = o.newPath;
      renamed = true;
      o.name = {PartState::Changed, Reason::None};
      count();
    } else {
      const std::uint32_t code = GetLastError();
      o.name = {PartState::Failed, code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS
                                       ? ReasonFromError(code, o.newPath)
                                       : (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) &&
                                                 FileGetAttr(path) >= 0
                                             ? Reason::NoTargetFolder
                                             : ReasonFromError(code, path)};
    }
  }

  if (o.attributeMask) {
    const int err = FileSetAttr(path, static_cast<int>(o.attributeMask));
    if (err == 0) {
      o.attributes = {PartState::Changed, Reason::None};
      count();
    } else {
      o.attributes = {PartState::Failed, ReasonFromError(static_cast<std::uint32_t>(err), path)};
    }
  }

  // Without a date or time box the handle would only read the times; it is not opened then.
  if (!ChangesStamps(controls)) return;
  auto failed = [&] { o.times = {PartState::Failed, ReasonFromError(GetLastError(), path)}; };
  const DirHandle handle(path);
  if (!handle.Valid()) return failed();
  // One read of the stamps serves the rules and the write; a stamp the rules left as read is
  // written back as it was.
  bool read = false, set = false;
  const bool ok = ChangeFileTime(
      handle.Get(),
      [&](FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
        const FILETIME oldC = *creation, oldA = *lastAccess, oldW = *lastWrite;
        set = ApplyStampRules(controls, creation, lastAccess, lastWrite);
        if (!set) return false;
        o.creation = *creation != oldC ? *creation : 0;
        o.lastAccess = *lastAccess != oldA ? *lastAccess : 0;
        o.lastWrite = *lastWrite != oldW ? *lastWrite : 0;
        return true;
      },
      true, &read, StampRulesUseCreation(controls));
  if (!ok) return failed();
  if (!set) {
    o.times = {PartState::Stays, Reason::None};
    return;
  }
  o.times = {PartState::Changed, Reason::None};
  count();
}

}  // namespace

void ChangeDirectories(RunHost& host, RunJournal* journal) {
  EntryList& dirs = host.Dirs();
  if (dirs.Count() == 0) return;
  const int count = dirs.Count();
  // The pass's own snapshot: counters start again at their tokens, <date> and <time> are now.
  RunSettings settings = TakeRunSettings(host.NameFields());
  const ResolvedFolderScope folders;
  OutcomeSink* sink = host.Outcomes();
  const std::unique_ptr<DiskView> disk = journal || sink ? MakeRealDisk(false) : nullptr;
  EntryPlan plan;
  int changed = 0;
  for (int i = 0; i < count; ++i) {
    if (host.StopRun()) {
      if (sink) sink->NotReached(true, i, count);
      break;
    }
    ProcessMessages();
    // Read from the list itself: an entry removed meanwhile throws here and ends the run.
    std::string path = dirs.At(i);
    try {
      const NameOperation op = host.CheckedOperation();
      const StampControls controls = host.StampSettings();
      PlanDirectory(path, settings, op, controls, disk.get(), &plan);
      ChangeDirectory(plan, controls, journal, changed);
      if (sink) sink->Add(plan.outcome);
    } catch (...) {
      // A failure inside one entry abandons only that entry; its handle is already closed.
    }
  }
  host.ShowDirChangeCount(changed);
}

}  // namespace velloran
