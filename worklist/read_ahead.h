// Listing folders ahead of the search: the worker pool and its queue. Worker threads read folders
// (folder_listing.h) in the order the search will visit them (depth first, subdirectories in name
// order). The search's own thread takes the listings one folder at a time and decides everything
// itself; a folder it wants before a worker got to it, it lists itself, and a listing read too long
// ago or of a folder that changed since, it reads again. The workers never change anything on disk
// and stay a bounded number of folders and bytes ahead. They own what they use (the queue, the
// wants, the descriptors they hold), so ending a search never waits for them: a worker stuck in a
// folder of a dead mount ends on its own once the call returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "worklist/folder_listing.h"

namespace velloran {

class FolderReadAhead {
 public:
  struct Node;
  using NodePtr = std::shared_ptr<Node>;

  // Starts `workers` threads (at least one). With `kept`, the walk either keeps every listing it
  // takes there (keep) or uses the young kept listings instead of reading those folders again.
  FolderReadAhead(std::shared_ptr<ListingWants> wants, int workers, std::shared_ptr<KeptListings> kept = nullptr,
                  bool keep = false);
  // Cancels the workers without waiting for them.
  ~FolderReadAhead();
  FolderReadAhead(const FolderReadAhead&) = delete;
  FolderReadAhead& operator=(const FolderReadAhead&) = delete;

  // One walk below a root.
  NodePtr BeginWalk(const std::string& nativeRoot);
  // The listing of a node, waiting for a worker or reading it here. While it waits for a worker,
  // `stopped` is asked every few milliseconds (it may run the window's messages); null when it
  // says so. What a worker threw while reading that folder is thrown here.
  std::shared_ptr<const Listing> Take(const NodePtr& node, const std::function<bool()>& stopped = {});
  // The k-th subdirectory of a taken node that the search descends into.
  NodePtr Child(const NodePtr& node, std::size_t k);
  // The search is done with a node (taken or not): subdirectories it did not enter are dropped
  // with everything read below them.
  void Leave(const NodePtr& node);
  void EndWalk();

  // For tests: folders the search's thread read itself; folders taken from the kept listings; whether a worker has read the node and the
  // search has not taken it yet.
  [[nodiscard]] std::size_t ListedHere() const;
  [[nodiscard]] std::size_t TakenKept() const;
  [[nodiscard]] bool ReadyForTests(const NodePtr& node) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> m_s;
};

// The number of listing threads worth starting here: none on one core; else the cores the process
// may run on less one for the search itself, and at least a few, as a cold walk waits on the disk
// rather than on the processor.
int DefaultReadAheadWorkers();

// For tests: called on a worker thread with a folder's native path just before the worker reads it
// (read false; it may block, or throw as a failing read would) and once it has read it (read true).
// An empty function removes it.
void SetReadAheadHookForTests(std::function<void(const std::string& path, bool read)> hook);

}  // namespace velloran
