// Listing folders ahead of the search: the worker pool and its queue. Worker threads read folders
// (folder_listing.h) in the order the search will visit them (depth first, subdirectories in listing
// order). The search's own thread takes the listings one folder at a time and decides everything
// itself; a folder it wants before a worker got to it, it lists itself. The workers never change
// anything on disk, stay a bounded number of folders and bytes ahead, and are cancelled and joined
// when the FolderReadAhead goes. Listings of the whole walk are kept for the later type pieces
// (KeptListings), so the same folders are not read again for every piece.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "worklist/folder_listing.h"

namespace velloran {

struct HeldFd;

class FolderReadAhead {
 public:
  struct Node;
  using NodePtr = std::shared_ptr<Node>;

  // Starts `workers` threads (at least one).
  FolderReadAhead(ListingWants& wants, int workers);
  ~FolderReadAhead();
  FolderReadAhead(const FolderReadAhead&) = delete;
  FolderReadAhead& operator=(const FolderReadAhead&) = delete;

  // One walk below a root. keepForLater: the listings are kept (within the budget) for a later
  // walk; otherwise kept listings are given up as the walk takes them.
  NodePtr BeginWalk(const std::string& nativeRoot, bool keepForLater);
  // The listing of a node, waiting for a worker or reading it here; never null.
  std::shared_ptr<const Listing> Take(const NodePtr& node);
  // The k-th subdirectory of a taken node that the search descends into.
  NodePtr Child(const NodePtr& node, std::size_t k);
  // The search is done with a node: subdirectories it did not enter are dropped with everything
  // read below them.
  void Leave(const NodePtr& node);
  void EndWalk();
  // Drops every kept listing.
  void ForgetKept();

  // Figures for tests: folders the search's thread read itself, folders taken from the kept ones.
  [[nodiscard]] std::size_t ListedHere() const { return m_listedHere; }
  [[nodiscard]] std::size_t TakenKept() const { return m_takenKept; }

 private:
  struct Fetched {
    std::shared_ptr<const Listing> listing;
    std::vector<NodePtr> children;
    bool kept = false;
  };
  void Work();
  void Push(NodePtr node);
  NodePtr PopNext();
  bool PublishAhead(const NodePtr& node, Fetched got);
  // The search has taken half of what the workers may read ahead.
  [[nodiscard]] bool CaughtUp() const;
  Fetched Fetch(Node& node, std::unique_lock<std::mutex>& lock, const std::atomic<bool>* cancel);
  void Publish(const NodePtr& node, Fetched got, int state);
  void Drop(Node& node, bool& unqueue);
  void Unqueue(const NodePtr& node);
  bool Ahead();

  ListingWants& m_wants;
  std::mutex m_mutex;
  std::condition_variable m_workCv, m_doneCv;
  std::vector<NodePtr> m_queue;  // a heap: the node the walk reaches first on top
  NodePtr m_root;
  std::atomic<std::size_t> m_aheadFolders{0}, m_aheadBytes{0};
  std::atomic<bool> m_full{false};  // the workers rest until the search has caught up
  bool m_waiting = false;  // the search waits for a worker
  KeptListings m_kept;
  bool m_keep = false;
  std::atomic<bool> m_cancel{false};
  std::atomic<int> m_heldFds{0};
  std::size_t m_listedHere = 0, m_takenKept = 0;
  std::vector<std::thread> m_threads;
};

// The number of listing threads worth starting here: none on one core, else the cores the process
// may run on less one for the search itself, at least one.
int DefaultReadAheadWorkers();

}  // namespace velloran
