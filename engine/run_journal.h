// The run journal and undo. A run (and its directory pass) writes, before each entry's first change,
// what that entry was: its folder, old and new name, identity, mode, raw times and the raw extended
// attributes that hold its attribute word and creation time, and where the photo date goes with
// the bytes there and the bytes to be written. After the entry a short record says where it ended
// up and its change time then. The journal lives in the data folder (velloran/runs), private, the
// last 10 runs kept. A record is written before the change it describes and never spans a 4 KiB
// page, so a process killed at any moment leaves a journal that ends on a whole record and still
// describes every change made. (Records are stored through a shared mapping of the file, so
// they cost no system call; see Flush.)
//
// Undo reads the newest journal not yet undone and reverses its entries last first, through the
// file layer's safe access: photo bytes back only where the file still holds what the run wrote,
// attributes, mode and times back, then the old name, never replacing what now stands there. An
// entry someone else changed after the run is left alone. What could not be undone is reported.
// A run cut off (killed, crashed) leaves a journal without its end record; the window offers to
// undo it at its next start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run_outcome.h"

namespace velloran {

// ${XDG_DATA_HOME}/velloran/runs
std::string JournalFolder();

// Off, runs keep no journal (benchmarks measure the run with and without it). On by default.
void SetRunJournalEnabled(bool enabled);

class RunJournal {
 public:
  // A new journal for a run; null when it cannot be made (the run then goes on without one).
  static std::unique_ptr<RunJournal> Begin();
  ~RunJournal();
  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;

  // Written (and handed to the kernel) before the entry's first step.
  void Before(const EntryPlan& plan);
  // After the entry's steps: renamed tells which of its two paths it now has.
  // `looked`: the entry as the last step saw it through its own handle, instead of a look by name.
  void After(const EntryPlan& plan, bool renamed, const EntryState* looked = nullptr);
  // The run ended normally (also after a stop).
  void Finish();
  const std::string& Path() const { return m_path; }

 private:
  RunJournal(int fd, std::string path);
  void Append(std::uint8_t kind, const std::string& payload);
  void Flush();
  void Close();
  std::uint32_t FolderId(std::string_view folder);

  int m_fd;
  std::string m_path;
  std::string m_buffer;               // records not yet stored in the file
  std::vector<std::size_t> m_starts;  // where each of them starts in m_buffer
  std::uint64_t m_offset = 0;         // bytes stored in the file so far
  char* m_map = nullptr;              // the mapped part of the file
  std::uint64_t m_mapStart = 0;
  std::size_t m_mapLength = 0;
  bool m_failed = false;
  std::uint32_t m_entries = 0, m_folders = 0;
  std::string m_lastFolder;
  std::uint32_t m_lastFolderId = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> m_folderIds;  // hash of folder text -> id
};

enum class UndoReason : std::uint8_t {
  Vanished,        // the entry is at neither of its names
  ChangedSince,    // changed by someone else after the run
  OldNameTaken,    // something else now stands at the old name
  PhotoChanged,    // the photo date no longer holds what the run wrote
  AccessDenied,
  LinkRefused,
  Failed,
};
std::string UndoReasonText(UndoReason reason);

struct UndoProblem {
  std::string path;  // code page: the entry's name after the run (where undo looked first)
  UndoReason reason;
};

struct UndoReport {
  bool refused = false;    // the journal was not used at all; message says why
  std::string message;     // code page
  std::string journal;     // the journal's path
  std::size_t entries = 0, undone = 0;
  std::vector<UndoProblem> problems;
  [[nodiscard]] bool AllUndone() const { return !refused && problems.empty(); }
};

// Undoes the newest run not yet undone.
UndoReport UndoLastRun();
// Undoes the run of one journal file (refused when it is not a sound journal of this user's).
UndoReport UndoJournal(const std::string& path);

// The journal of the run undo would take next when that run was cut off (its process ended before
// Finish) and the user has not chosen to keep it; empty when there is none.
std::string FindInterruptedRun();
// Marks that journal so that it is not offered again; undo can still take it.
void KeepInterruptedRun(const std::string& path);

}  // namespace velloran
