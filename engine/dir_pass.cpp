#include "engine/dir_pass.h"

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

// Rename, attributes and time stamps of one directory. It adds 1 to `changed` at its first success, so an error later
// in the entry leaves what was already counted.
void ChangeDirectory(RunHost& host, std::string path, RunSettings& settings, int& changed) {
  bool counted = false;
  auto count = [&] {
    if (!counted) ++changed;
    counted = true;
  };
  // BuildNewDirPath leaves a path without "/" alone (no counter moves for it).
  const std::string newPath = BuildNewDirPath(path, settings, host.CheckedOperation());
  // A failed rename does not stop the attribute and time steps: they act on the old path.
  if (newPath != path && RenameFile(path, newPath)) {
    path = newPath;
    count();
  }

  const StampControls controls = host.StampSettings();
  if (ApplyAttributes(path, controls)) count();

  // Without a date or time box the handle would only read the times; it is not opened then.
  if (!ChangesStamps(controls)) return;
  const DirHandle handle(path);
  if (!handle.Valid()) return;
  FILETIME creation = 0, lastAccess = 0, lastWrite = 0;
  if (!GetFileTime(handle.Get(), &creation, &lastAccess, &lastWrite)) return;
  const FILETIME oldC = creation, oldA = lastAccess, oldW = lastWrite;
  if (!ApplyStampRules(controls, &creation, &lastAccess, &lastWrite)) return;
  // All three go back; a stamp the rules left as read is passed as "keep", which writes the same
  // and spares the layer the work of storing it again.
  if (SetFileTime(handle.Get(), creation == oldC ? nullptr : &creation, lastAccess == oldA ? nullptr : &lastAccess,
                  lastWrite == oldW ? nullptr : &lastWrite))
    count();
}

}  // namespace

void ChangeDirectories(RunHost& host) {
  EntryList& dirs = host.Dirs();
  if (dirs.Count() == 0) return;
  const int count = dirs.Count();
  // The pass's own snapshot: counters start again at their tokens, <date> and <time> are now.
  RunSettings settings = TakeRunSettings(host.NameFields());
  const ResolvedFolderScope folders;
  int changed = 0;
  for (int i = 0; i < count; ++i) {
    if (host.StopRun()) break;
    ProcessMessages();
    // Read from the list itself: an entry removed meanwhile throws here and ends the run.
    std::string path = dirs.At(i);
    try {
      ChangeDirectory(host, std::move(path), settings, changed);
    } catch (...) {
      // A failure inside one entry abandons only that entry; its handle is already closed.
    }
  }
  host.ShowDirChangeCount(changed);
}

}  // namespace velloran
