// The file search (cbSearchClick): fills the work list from one or more folders with the files whose
// names match the typed types, optionally below subfolders and within a size and a date range, and
// with every subdirectory it descends into, in post-order. The window implements SearchHost; the
// search reads the live controls through it, pumps messages at every entry and leaves the window
// idle on every way out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "worklist/entry_list.h"

namespace velloran {

enum class SearchList { Files, Dirs };

// The controls the search reads again at every folder it visits.
struct FolderSettings {
  int dateKind = 0;           // cbDateType item index: 0 last write, 1 creation, 2 last access
  std::string minText, maxText;  // edMin, edMax as typed
  TDateTime dtMin = 0, dtMax = 0;
};

class SearchHost {
 public:
  virtual ~SearchHost() = default;
  virtual std::string FolderText() = 0;    // edFolder
  virtual std::string FileTypeText() = 0;  // edFileType
  virtual bool SubfoldersChecked() = 0;    // ckSub, read at every folder
  virtual bool SizeFilterChecked() = 0;    // ckFileSize, read for every entry
  virtual bool DateFilterChecked() = 0;    // ckFileDate, read for every entry
  virtual FolderSettings ReadFolderSettings() = 0;
  virtual EntryList& Files() = 0;  // lstFiles
  virtual EntryList& Dirs() = 0;   // lstDirs
  virtual bool StopSearch() = 0;   // stopSearch
  virtual void SetStopSearch(bool value) = 0;
  virtual void ShowFileCount(int count) = 0;  // stSrcCount
  virtual void ShowDirCount(int count) = 0;   // lblDirCount
  // The list box's width, a text's width in its font, and its horizontal scroll extent, in pixels.
  virtual int ListWidth(SearchList list) = 0;
  virtual int TextWidth(SearchList list, const std::string& text) = 0;
  virtual void SetHorizontalExtent(SearchList list, int pixels) = 0;
  // Searching: cbSearch disabled, btnStopSearch enabled, hourglass; idle: the reverse.
  virtual void SetSearching(bool searching) = 0;
  virtual void ShowMessage(const std::string& text) = 0;
};

// Removes leading and trailing characters with codes 0 to 32.
[[nodiscard]] std::string TrimText(const std::string& text);

// The trimmed, non-empty pieces of text between separators; nullopt when text or separator is empty.
[[nodiscard]] std::optional<std::vector<std::string>> SplitText(const std::string& text,
                                                                const std::string& separator);

// A size bound as the search reads it: a decimal number (blanks around it allowed, a fraction
// truncated toward zero) that fits in 32 signed bits; nullopt otherwise.
[[nodiscard]] std::optional<int> ParseSizeBound(const std::string& text);

// How the search reads the disk. With read-ahead workers, threads list the folders ahead of the walk
// (see read_ahead.h); the walk, its order, its reads of the controls and its results are the same.
struct SearchOptions {
  int readAheadWorkers = -1;  // -1: as many as the machine has cores to spare; 0: none
};

// The whole search of cbSearchClick.
void RunSearch(SearchHost& host);
void RunSearch(SearchHost& host, const SearchOptions& options);

// btnStopSearchClick.
inline void StopSearchClick(SearchHost& host) { host.SetStopSearch(true); }

}  // namespace velloran
