#include "engine/batch_run.h"

#include <exception>

#include "engine/dir_pass.h"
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

void FileLoop(RunHost& host, RunSettings& settings) {
  int changeCount = 0;
  EntryList& files = host.Files();
  ListReadAhead ahead(files, settings.fileCount);
  bool photoDate = settings.fileCount > 1 && host.StampSettings().chkExif;  // what to read ahead
  for (int i = 0; i < settings.fileCount; ++i) {
    if (host.StopRun()) break;
    ProcessMessages();
    // Read from the list itself: a list made shorter meanwhile throws here and ends the run.
    const std::string oldPath = files.At(i);
    ahead.Before(i, photoDate);
    const std::string newPath = BuildNewPath(oldPath, settings, host.CheckedOperation());
    bool changed = false;
    if (newPath != oldPath) {
      if (!RenameFile(oldPath, newPath)) continue;  // not counted, nothing else done to it
      ++changeCount;
      changed = true;
    }
    const StampControls controls = host.StampSettings();
    photoDate = controls.chkExif;
    if (ApplyAttributes(newPath, controls) && !changed) {
      ++changeCount;
      changed = true;
    }
    if (ChangeFileTimes(newPath, controls) && !changed) ++changeCount;
    host.ShowChangeCount(changeCount);
  }
}

}  // namespace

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
  try {
    FileLoop(host, settings);
    if (host.DirPassChecked()) ChangeDirectories(host);
  } catch (...) {
    // A failure inside the run (a list entry gone, a platform error) ends it silently.
  }
  host.SetRunning(false);
}

}  // namespace velloran
