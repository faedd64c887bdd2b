// Repair of the registry values that let the file manager show hidden files, protected system
// files and file extensions (btnRestoreClick). Existing keys only; a fixed set of values is
// written whatever the current ones are. Then the same is done where Linux users see it: "show
// hidden files" is turned on in the installed file managers and file choosers (hidden_files.h).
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

// Runs the repair and tells the user the outcome: the success notice when every key that exists
// was repaired (also when none exists); a message when the store refused a write (with the
// store's text, the values written so far stay) or when an existing key could not be opened for
// lack of rights.
void RepairHiddenView(RepairHost& host);

}  // namespace velloran
