// The attribute step and the time-stamp step of one file, and the photo-date step they start with.
// The controls are read from the window for every file and handed in as StampControls.
#pragma once

#include <cstdint>
#include <string>

#include "platform/datetime.h"
#include "platform/fs/entry_state.h"

namespace velloran {

// The live attribute, date and photo-date controls of the window.
struct StampControls {
  bool ckNormal = false, ckSystem = false, ckReadonly = false, ckHidden = false;
  bool chkExif = false, ckModify = false, ckCreate = false, ckAccess = false, chkTime = false;
  TDateTime dtpExif = 0, dtModify = 0, dtCreate = 0, dtAccess = 0, dtpTime = 0;
};

// The mask of the checked attribute boxes (archive, system, read-only, hidden).
int AttributeMask(const StampControls& controls);

// The attribute step: true when a non-empty mask was set successfully.
bool ApplyAttributes(const std::string& path, const StampControls& controls);

// The photo date text: dtpExif as "yyyy:mm:dd", and with chkTime checked a space and dtpTime as
// "hh:nn:ss" (24-hour clock); the colons are literal whatever the regional settings say.
std::string PhotoDateText(const StampControls& controls);

// Rewrites the photo date from dtpExif (with dtpTime when chkTime is checked); true when written.
bool ChangePhotoDate(const std::string& path, const StampControls& controls);

// True when a date box or the time box is checked, i.e. the stamp rules can change anything.
inline bool ChangesStamps(const StampControls& c) { return c.ckModify || c.ckCreate || c.ckAccess || c.chkTime; }

// True when the rules read or set the creation time (its date box, or the time box alone).
inline bool StampRulesUseCreation(const StampControls& c) {
  return c.ckCreate || (c.chkTime && !c.ckModify && !c.ckAccess);
}

// Applies the date and time-of-day rules to three stamps read from a file or directory; returns
// true when any stamp was set (the caller then writes all three back).
bool ApplyStampRules(const StampControls& controls, FILETIME* creation, FILETIME* lastAccess,
                     FILETIME* lastWrite);

// Photo date first (when chkExif is checked), then the time stamps; true when either was written.
bool ChangeFileTimes(const std::string& path, const StampControls& controls);

// The same step, telling its two parts apart: what was tried, what was written, and the error code
// of a part that failed (0 when the layer named none).
struct TimeStepResult {
  bool photoTried = false, photoWritten = false;
  std::uint32_t photoError = 0;
  bool timesTried = false, timesSet = false, timesWritten = false;  // timesSet: the rules gave values
  std::uint32_t timesError = 0;
  // With timesSet: the stamps as read and as the rules made them.
  FILETIME oldCreation = 0, oldLastAccess = 0, oldLastWrite = 0;
  FILETIME creation = 0, lastAccess = 0, lastWrite = 0;
  // With `after` asked for: the file as the time step left it, looked at through its handle.
  bool afterLooked = false;
};
// `before`, when given, is a look at the file taken just before (only a rename since): unless the
// photo date is written first, it serves the step's read of the stamps. `after`, when given,
// receives the file's stat fields once its stamps were handled (afterLooked).
TimeStepResult ChangeFileTimesDetailed(const std::string& path, const StampControls& controls,
                                       const EntryState* before = nullptr, EntryState* after = nullptr);

}  // namespace velloran
