// The run over the work list (btnGoClick's algorithm) as a core function. The window implements
// RunHost: the folder text, the two lists, the controls read once or for every file, the stop flag,
// the counters, the message box and the running/idle state.
#pragma once

#include <string>

#include "engine/file_stamps.h"
#include "engine/name_rules.h"
#include "engine/run_outcome.h"
#include "worklist/entry_list.h"

namespace velloran {

// The rename fields as typed (not trimmed).
struct NameFieldTexts {
  std::string repOrg, repNew;    // edtRepOrg, edtRepNew
  std::string delPos, delNum;    // edtDelPos, edtDelNum
  std::string insPos, insStr;    // edtInsPos, edtInsStr
  std::string oldExt, newExt;    // edtOldExt, edtNewExt
};

class RunHost {
 public:
  virtual ~RunHost() = default;
  virtual std::string FolderText() = 0;            // edFolder
  virtual EntryList& Files() = 0;                  // lstFiles
  virtual EntryList& Dirs() = 0;                   // lstDirs
  virtual NameFieldTexts NameFields() = 0;         // read when a run or the directory pass starts
  virtual NameOperation CheckedOperation() = 0;    // rbRep / rbDel / rbIns, read for every item
  virtual StampControls StampSettings() = 0;       // attribute and date controls, for every item
  virtual bool DirPassChecked() = 0;               // chkDir, read once after the file loop
  virtual bool StopRun() = 0;                      // stopRun
  virtual void SetStopRun(bool value) = 0;
  virtual void ShowChangeCount(int count) = 0;     // stChangeCount
  virtual void ShowDirChangeCount(int count) = 0;  // lblDirChange
  virtual void ShowMessage(const std::string& text) = 0;
  // Running: hourglass cursor, btnStop enabled, btnGo disabled; idle: the reverse.
  virtual void SetRunning(bool running) = 0;
  // Where each entry's outcome goes; none by default.
  virtual OutcomeSink* Outcomes() { return nullptr; }
};

// Takes the snapshot fields of RunSettings (all but fileCount) from the typed texts and the clock.
RunSettings TakeRunSettings(const NameFieldTexts& fields);

// The whole run: validation, the file loop, the directory pass, back to idle. Every change is
// journaled first (see run_journal.h) unless the journal cannot be written.
void RunBatch(RunHost& host);

// The outcome of a file step the run made, from the plan and what the layer answered.
class RunJournal;
void ExecuteFilePlan(EntryPlan& plan, const StampControls& controls, RunJournal* journal, int* changeCount);

}  // namespace velloran
