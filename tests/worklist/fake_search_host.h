// A SearchHost made of plain fields, for running the search headless in tests and benchmarks.
// Text widths are 7 pixels per byte.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "worklist/file_search.h"

namespace velloran::test {

// Answers the search's questions from fields a test sets beforehand and keeps what the search
// reports in other fields, to be checked once the run is over. Two calls do more than that and let
// a test step in mid-run: ReadFolderSettings runs a callback, and TextWidth can press stop.
// Nothing here resets between runs, so messages, searching states and folder reads pile up until
// the test clears them.
template <class List = PlainEntryList>
class FakeSearchHostOf : public SearchHost {
 public:
  std::string folder;
  std::string types = "*.jpg";
  bool sub = true;
  bool sizeFilter = false, dateFilter = false;
  FolderSettings settings{0, "0", "0", 0, 0};
  List files, dirs;
  bool stop = false;
  // -1 means nothing was reported yet, which a reported 0 would not show.
  int fileCount = -1, dirCount = -1;
  int filesWidth = 320, dirsWidth = 320;
  int filesExtent = -1, dirsExtent = -1;
  std::vector<bool> searchingStates;
  std::vector<std::string> messages;
  int folderReads = 0;
  int stopAtFileCount = -1;  // the stop button is pressed when lstFiles reaches this count
  // Called whenever the search reads the settings of a folder.
  std::function<void(FakeSearchHostOf&)> onFolder;

  std::string FolderText() override { return folder; }
  std::string FileTypeText() override { return types; }
  bool SubfoldersChecked() override { return sub; }
  bool SizeFilterChecked() override { return sizeFilter; }
  bool DateFilterChecked() override { return dateFilter; }
  FolderSettings ReadFolderSettings() override {
    ++folderReads;
    // Runs after the count and before the return, so the callback sees 1 at the first read and its
    // changes to settings apply to this same read. Passing *this makes a copied host's callback
    // act on the copy.
    if (onFolder) onFolder(*this);
    return settings;
  }
  EntryList& Files() override { return files; }
  EntryList& Dirs() override { return dirs; }
  bool StopSearch() override { return stop; }
  void SetStopSearch(bool value) override { stop = value; }
  void ShowFileCount(int count) override { fileCount = count; }
  void ShowDirCount(int count) override { dirCount = count; }
  int ListWidth(SearchList list) override { return list == SearchList::Files ? filesWidth : dirsWidth; }
  int TextWidth(SearchList list, const std::string& text) override {
    if (list == SearchList::Files && files.Count() == stopAtFileCount) stop = true;
    // Bytes, not characters: a two-byte character adds 14.
    return static_cast<int>(text.size()) * 7;
  }
  void SetHorizontalExtent(SearchList list, int pixels) override {
    (list == SearchList::Files ? filesExtent : dirsExtent) = pixels;
  }
  void SetSearching(bool searching) override { searchingStates.push_back(searching); }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
};

using FakeSearchHost = FakeSearchHostOf<>;

// Copies the entries in list order, so later changes to the list leave the result alone.
inline std::vector<std::string> Entries(const EntryList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.At(i));
  return out;
}

}  // namespace velloran::test
