#include "engine/file_stamps.h"

namespace velloran {

int AttributeMask(const StampControls& c) {
  int mask = 0;
  if (c.ckNormal) mask |= 0x20;
  if (c.ckSystem) mask |= 0x04;
  if (c.ckReadonly) mask |= 0x01;
  if (c.ckHidden) mask |= 0x02;
  return mask;
}

// The attribute and time steps are filled in with the file-handle layer; until then they report
// that nothing was done.
bool ApplyAttributes(const std::string&, const StampControls&) { return false; }
bool ChangePhotoDate(const std::string&, const StampControls&) { return false; }
bool ApplyStampRules(const StampControls&, FILETIME*, FILETIME*, FILETIME*) { return false; }
bool ChangeFileTimes(const std::string&, const StampControls&) { return false; }

}  // namespace velloran
