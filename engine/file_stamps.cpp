#include "engine/file_stamps.h"

#include "photo/texif.h"
#include "platform/fs/entry_state.h"
#include "platform/fs/fs.h"

namespace velloran {

namespace {

// Closes a handle on every path out of the time step.
class HandleGuard {
 public:
  explicit HandleGuard(THandle h) : m_handle(h) {}
  ~HandleGuard() {
    if (m_handle != INVALID_HANDLE_VALUE) FileClose(m_handle);
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;

 private:
  THandle m_handle;
};

// The stamp as local calendar fields; false when it is out of the convertible range.
bool ToLocalFields(FILETIME stamp, SYSTEMTIME* fields) {
  FILETIME local = 0;
  return FileTimeToLocalFileTime(stamp, &local) && FileTimeToSystemTime(local, fields);
}

bool FromLocalFields(const SYSTEMTIME& fields, FILETIME* stamp) {
  FILETIME local = 0;
  return SystemTimeToFileTime(fields, &local) && LocalFileTimeToFileTime(local, stamp);
}

// One dated stamp: the picker's calendar date at the chosen time of day, to whole seconds.
bool DateStamp(const StampControls& c, TDateTime picker, FILETIME* stamp) {
  SYSTEMTIME fields;
  if (c.chkTime) {
    fields = DateTimeToSystemTime(c.dtpTime);
  } else if (!ToLocalFields(*stamp, &fields)) {
    return false;
  }
  const SYSTEMTIME date = DateTimeToSystemTime(picker);
  fields.wYear = date.wYear;
  fields.wMonth = date.wMonth;
  fields.wDay = date.wDay;
  fields.wMilliseconds = 0;
  return FromLocalFields(fields, stamp);
}

// chkTime alone: the stamp keeps its local date and takes dtpTime's time of day.
bool TimeOfDayStamp(const StampControls& c, FILETIME* stamp) {
  SYSTEMTIME fields;
  if (!ToLocalFields(*stamp, &fields)) return false;
  const SYSTEMTIME time = DateTimeToSystemTime(c.dtpTime);
  fields.wHour = time.wHour;
  fields.wMinute = time.wMinute;
  fields.wSecond = time.wSecond;
  fields.wMilliseconds = time.wMilliseconds;
  return FromLocalFields(fields, stamp);
}

}  // namespace

int AttributeMask(const StampControls& c) {
  int mask = 0;
  if (c.ckNormal) mask |= 0x20;
  if (c.ckSystem) mask |= 0x04;
  if (c.ckReadonly) mask |= 0x01;
  if (c.ckHidden) mask |= 0x02;
  return mask;
}

bool ApplyAttributes(const std::string& path, const StampControls& controls) {
  const int mask = AttributeMask(controls);
  if (mask == 0) return false;
  return FileSetAttr(path, mask) == 0;
}

std::string PhotoDateText(const StampControls& controls) {
  // A run asks for the same text file after file: it is worked out again only when the pickers or
  // the time box changed.
  struct Kept {
    bool valid = false, withTime = false;
    TDateTime date = 0, time = 0;
    std::string text;
  };
  thread_local Kept kept;
  if (kept.valid && kept.date == controls.dtpExif && kept.withTime == controls.chkTime &&
      (!controls.chkTime || kept.time == controls.dtpTime))
    return kept.text;
  std::string text = FormatDateTime("yyyy:mm:dd", controls.dtpExif);
  if (controls.chkTime) text += " " + FormatDateTime("hh:nn:ss", controls.dtpTime);
  kept = Kept{true, controls.chkTime, controls.dtpExif, controls.dtpTime, text};
  return text;
}

bool ChangePhotoDate(const std::string& path, const StampControls& controls) {
  return TExif().WriteDateTimeOriginal(path, PhotoDateText(controls));
}

bool ApplyStampRules(const StampControls& c, FILETIME* creation, FILETIME* lastAccess,
                     FILETIME* lastWrite) {
  bool any = false;
  // A stamp that cannot be converted (far outside the calendar) keeps its value.
  if (c.ckModify && DateStamp(c, c.dtModify, lastWrite)) any = true;
  if (c.ckCreate && DateStamp(c, c.dtCreate, creation)) any = true;
  if (c.ckAccess && DateStamp(c, c.dtAccess, lastAccess)) any = true;
  if (!c.ckModify && !c.ckCreate && !c.ckAccess && c.chkTime) {
    for (FILETIME* stamp : {creation, lastAccess, lastWrite})
      if (TimeOfDayStamp(c, stamp)) any = true;
  }
  return any;
}

bool ChangeFileTimes(const std::string& path, const StampControls& controls) {
  const TimeStepResult r = ChangeFileTimesDetailed(path, controls);
  return r.photoWritten || r.timesWritten;
}

TimeStepResult ChangeFileTimesDetailed(const std::string& path, const StampControls& controls,
                                       const EntryState* before, EntryState* after) {
  TimeStepResult r;
  // Before the stamps are read, so they already carry the photo write's own last-write time.
  if (controls.chkExif) {
    r.photoTried = true;
    SetLastError(ERROR_SUCCESS);
    r.photoWritten = ChangePhotoDate(path, controls);
    if (!r.photoWritten) r.photoError = GetLastError();
  }
  // With no date box and no time box nothing can change: the answer is the photo date's alone, so
  // the file need not be opened at all.
  if (!ChangesStamps(controls)) return r;
  r.timesTried = true;
  // The photo write moved the last-write time: a look from before it no longer holds.
  if (before && !r.photoTried) OfferLookToNextOpen(*before);
  const THandle h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) {
    r.timesError = GetLastError();
    return r;
  }
  HandleGuard guard(h);
  // One read of the stamps serves the rules and the write.
  bool read = false;
  const bool ok = ChangeFileTime(
      h,
      [&](FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
        r.oldCreation = *creation;
        r.oldLastAccess = *lastAccess;
        r.oldLastWrite = *lastWrite;
        r.timesSet = ApplyStampRules(controls, creation, lastAccess, lastWrite);
        r.creation = *creation;
        r.lastAccess = *lastAccess;
        r.lastWrite = *lastWrite;
        return r.timesSet;
      },
      false, &read);
  if (!ok) r.timesError = GetLastError();
  else r.timesWritten = r.timesSet;
  if (ok && after) r.afterLooked = CaptureOpenState(static_cast<int>(h), after);
  return r;
}

}  // namespace velloran
