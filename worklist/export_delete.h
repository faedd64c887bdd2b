// Export of listed file names to a text file and deletion of listed files from disk
// (btnExpClick, cbDelClick, cbAllDelClick). The window implements ListCommandHost.
#pragma once

#include <optional>
#include <string>

#include "worklist/entry_list.h"

namespace velloran {

class ListCommandHost {
 public:
  virtual ~ListCommandHost() = default;
  virtual EntryList& Files() = 0;                                 // lstFiles
  virtual void ShowMessage(const std::string& text) = 0;          // plain message, OK button
  virtual bool AskYesNo(const std::string& text) = 0;             // caption "Velloran", question icon
  virtual void ShowInformation(const std::string& text) = 0;      // caption GetCaptionText()
  virtual std::optional<std::string> AskSavePath() = 0;           // dlgSave1; nullopt on cancel
  virtual void ShowFileCount(int count) = 0;                      // stSrcCount
  virtual void ShowDeleteCount(int count) = 0;                    // stDeleteCount
};

void ExportNames(ListCommandHost& host);
void DeleteSelectedFiles(ListCommandHost& host);
void DeleteAllFiles(ListCommandHost& host);

}  // namespace velloran
