// Repair of the registry values that let the file manager show hidden files (btnRestoreClick).
#pragma once

#include <string>

namespace velloran {

class RepairHost {
 public:
  virtual ~RepairHost() = default;
  virtual void ShowMessage(const std::string& text) = 0;
  virtual void ShowInformation(const std::string& text) = 0;  // caption GetCaptionText()
  virtual bool AskYesNo(const std::string& text) = 0;         // caption "Velloran"
};

void RepairHiddenView(RepairHost& host);

}  // namespace velloran
