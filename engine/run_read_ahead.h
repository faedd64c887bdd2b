// The run's read-ahead: while the window's thread treats entry i of a list, the entries a fixed
// distance after it are handed to a Prefetcher, which reads the first blocks the photo-date scan
// needs on worker threads (while the photo-date box is ticked; the threads start with the first
// such file). The list is read here, on the window's thread; an entry
// that is gone (the list was made shorter) ends only the reading ahead. What the run itself reads,
// changes and counts is untouched.
#pragma once

#include <memory>

#include "platform/fs/prefetch.h"
#include "worklist/entry_list.h"

namespace velloran {

// Worker threads for the run's read-ahead: -1 (the default) as many as the machine has to spare,
// 0 none. For tests and benchmarks.
void SetRunReadAheadThreads(int threads);

class ListReadAhead {
 public:
  ListReadAhead(EntryList& list, int count);
  // Before the run treats entry i: the entries up to the distance after it are handed over.
  void Before(int i, bool firstBlocks);

 private:
  EntryList& m_list;
  int m_count;
  int m_next = 1;
  bool m_off = false;  // no threads here, or the list was made shorter
  std::unique_ptr<Prefetcher> m_prefetcher;
};

}  // namespace velloran
