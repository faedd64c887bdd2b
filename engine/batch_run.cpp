#include "engine/batch_run.h"

#include <exception>
#include <memory>

#include "engine/dir_pass.h"
#include "engine/run_journal.h"
#include "engine/run_read_ahead.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs/fs.h"
#include "platform/pump.h"

namespace velloran {

RunSettings TakeRunSettings(const NameFieldTexts& fields) {
  RunSettings s;
  const TDateTime now = Now();
  s.dateText = FormatDateTime("yyyymmdd", now);
  s.timeText = FormatDateTime("hhnn", now);
  s.replaceWhat = fields.repOrg;
  s.replaceWith = fields.repNew;
  s.replaceCounter = ScanCounterToken(s.replaceWith);
  s.insertText = fields.insStr;
  s.insertCounter = ScanCounterToken(s.insertText);
  s.deletePos = ParseNumber(fields.delPos);
  s.deleteCount = ParseNumber(fields.delNum);
  s.insertPos = ParseNumber(fields.insPos);
  s.oldExt = fields.oldExt;
  s.newExt = fields.newExt;
  return s;
}

namespace {

// A file whose rename failed is left alone: the steps it would have had are marked skipped.
void SkipRest(const EntryPlan& plan, EntryOutcome& o) {
  const PartOutcome skipped{PartState::Skipped, o.name.reason};
  if (o.attributeMask) o.attributes = skipped;
  if (plan.triesPhoto) o.photo = skipped;
  if (plan.triesTimes) o.times = skipped;
}

Reason RenameReason(const EntryOutcome& o) {
  const std::uint32_t code = GetLastError();
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return ReasonFromError(code, o.newPath);
  if ((code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) && FileGetAttr(o.oldPath) >= 0)
    return Reason::NoTargetFolder;
  return ReasonFromError(code, o.oldPath);
}

void FileLoop(RunHost& host, RunSettings& settings, RunJournal* journal, OutcomeSink* sink) {
  int changeCount = 0;
  EntryList& files = host.Files();
  ListReadAhead ahead(files, settings.fileCount);
  bool photoDate = settings.fileCount > 1 && host.StampSettings().chkExif;  // what to read ahead
  // The disk is looked at for the journal and the report; a run with neither skips it.
  const std::unique_ptr<DiskView> disk = journal || sink ? MakeRealDisk(false) : nullptr;
  EntryPlan plan;
  for (int i = 0; i < settings.fileCount; ++i) {
    if (host.StopRun()) {
      if (sink) sink->NotReached(false, i, settings.fileCount);
      break;
    }
    ProcessMessages();
    // Read from the list itself: a list made shorter meanwhile throws here and ends the run.
    const std::string oldPath = files.At(i);
    ahead.Before(i, photoDate);
    const NameOperation op = host.CheckedOperation();
    const StampControls controls = host.StampSettings();
    photoDate = controls.chkExif;
    PlanFile(oldPath, settings, op, controls, disk.get(), &plan);
    ExecuteFilePlan(plan, controls, journal, &changeCount);
    if (plan.outcome.name.state != PartState::Failed) host.ShowChangeCount(changeCount);
    if (sink) sink->Add(plan.outcome);
  }
}

}  // namespace

void ExecuteFilePlan(EntryPlan& plan, const StampControls& controls, RunJournal* journal, int* changeCount) {
  EntryOutcome& o = plan.outcome;
  if (!plan.tries) return;
  // Nothing to put back for an entry that is not there.
  const bool journaled = journal && plan.old.found;
  if (journaled) journal->Before(plan);
  bool changed = false;
  bool renamed = false;
  if (o.newPath != o.oldPath) {
    if (!RenameFile(o.oldPath, o.newPath)) {
      // Not counted, nothing else done to it.
      o.name = {PartState::Failed, RenameReason(o)};
      SkipRest(plan, o);
      if (journaled) journal->After(plan, false);
      return;
    }
    o.name = {PartState::Changed, Reason::None};
    ++*changeCount;
    changed = renamed = true;
  }
  if (o.attributeMask) {
    const int err = FileSetAttr(o.newPath, static_cast<int>(o.attributeMask));
    if (err == 0) {
      o.attributes = {PartState::Changed, Reason::None};
      if (!changed) ++*changeCount;
      changed = true;
    } else {
      o.attributes = {PartState::Failed, ReasonFromError(static_cast<std::uint32_t>(err), o.newPath)};
    }
  }
  // The journal's look before the change serves the time step's read of the stamps when only a
  // rename came between (no attribute change); the time step's own handle gives the journal its
  // look afterwards.
  const EntryState* before = journaled && !o.attributeMask ? &plan.old : nullptr;
  EntryState after;
  const TimeStepResult r = ChangeFileTimesDetailed(o.newPath, controls, before, journaled ? &after : nullptr);
  if (r.photoTried) {
    const Reason planned = o.photo.reason;
    // TExif opens the file first: a refused open names the reason, else what the plan found.
    if (r.photoWritten) o.photo = {PartState::Changed, Reason::None};
    else if (r.photoError) o.photo = {PartState::Failed, ReasonFromError(r.photoError, o.newPath)};
    else if (planned == Reason::NoPhotoDate || planned == Reason::PhotoLayoutRefused) o.photo = {PartState::Failed, planned};
    else o.photo = {PartState::Failed, Reason::Other};
  }
  if (r.timesSet) {
    o.creation = r.creation != r.oldCreation ? r.creation : 0;
    o.lastAccess = r.lastAccess != r.oldLastAccess ? r.lastAccess : 0;
    o.lastWrite = r.lastWrite != r.oldLastWrite ? r.lastWrite : 0;
  }
  if (r.timesTried) {
    if (r.timesWritten) o.times = {PartState::Changed, Reason::None};
    else if (!r.timesSet && r.timesError == 0) o.times = {PartState::Stays, Reason::None};
    else o.times = {PartState::Failed, ReasonFromError(r.timesError, o.newPath)};
  }
  if ((r.photoWritten || r.timesWritten) && !changed) ++*changeCount;
  if (journaled) journal->After(plan, renamed, r.afterLooked ? &after : nullptr);
}

void RunBatch(RunHost& host) {
  if (host.FolderText().empty()) {
    host.ShowMessage(CpText("请先选择查找文的目录后再试！"));
    return;
  }
  const int fileCount = host.Files().Count();
  if (fileCount == 0 && host.Dirs().Count() == 0) {
    host.ShowMessage(CpText("没有源文件，请搜索后再试！"));
    return;
  }
  host.SetRunning(true);
  host.SetStopRun(false);
  RunSettings settings = TakeRunSettings(host.NameFields());
  settings.fileCount = fileCount;
  // Entries of one folder share its safely resolved descriptor for the length of the run.
  const ResolvedFolderScope folders;
  const std::unique_ptr<RunJournal> journal = RunJournal::Begin();
  try {
    FileLoop(host, settings, journal.get(), host.Outcomes());
    if (host.DirPassChecked()) ChangeDirectories(host, journal.get());
  } catch (...) {
    // A failure inside the run (a list entry gone, a platform error) ends it silently.
  }
  if (journal) journal->Finish();
  host.SetRunning(false);
}

}  // namespace velloran
