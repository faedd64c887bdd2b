#include "worklist/entry_list.h"

namespace velloran {

void SelectAll(EntryList& list) {
  for (int i = 0; i < list.Count(); ++i) list.SetSelected(i, true);
}

void SelectNone(EntryList& list) {
  for (int i = 0; i < list.Count(); ++i) list.SetSelected(i, false);
}

void InvertSelection(EntryList& list) {
  for (int i = 0; i < list.Count(); ++i) list.SetSelected(i, !list.Selected(i));
}

bool RemoveSelected(EntryList& list) {
  bool any = false;
  // From the last entry to the first, so the indices ahead stay valid.
  for (int i = list.Count() - 1; i >= 0; --i) {
    if (list.Selected(i)) {
      list.Delete(i);
      any = true;
    }
  }
  return any;
}

}  // namespace velloran
