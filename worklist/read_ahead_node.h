// Private to the read-ahead: a folder of a walk as the workers and the search share it, and the
// depth-first order in which the walk reaches folders (the workers' queue is a heap in that order).
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "worklist/read_ahead.h"

namespace velloran {

// A folder descriptor shared by the subdirectories still to be opened or checked below it.
struct HeldFd {
  HeldFd(int fd, std::atomic<int>& count) : fd(fd), count(count) { ++count; }
  ~HeldFd() {
    close(fd);
    --count;
  }
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  int fd;
  std::atomic<int>& count;
};

// States: Known (not asked for), Queued (for a worker), Listing (being read), Ready (read by a
// worker, not taken), Taken (the search has it). A worker publishes Ready with the lock held and a
// release store, so the search can take a ready folder without the lock.
struct FolderReadAhead::Node {
  enum State : int { kKnown, kQueued, kListing, kReady, kTaken };
  Node* parent = nullptr;
  std::uint32_t index = 0, depth = 0;
  std::atomic<int> state{kKnown};
  bool dropped = false;   // guarded by the lock
  bool fromKept = false;  // the listing is a kept one
  bool root = false, ntfsMounts = true;
  std::string path;
  std::size_t nameAt = 0;  // where the last component starts in path
  // The parent folder, held until the search has taken this one (it is opened and checked
  // relative to it).
  std::shared_ptr<HeldFd> parentFd;
  std::shared_ptr<const Listing> listing;
  std::exception_ptr error;  // what the worker that read it threw
  std::vector<NodePtr> children;
};

namespace {

using Node = FolderReadAhead::Node;
using NodePtr = FolderReadAhead::NodePtr;

// Depth-first order: an ancestor before its descendants, otherwise the order of the two branches
// below their lowest common ancestor.
bool Before(const Node* a, const Node* b) {
  const Node *x = a, *y = b;
  while (x->depth > y->depth) x = x->parent;
  while (y->depth > x->depth) y = y->parent;
  if (x == y) return a->depth < b->depth;
  while (x->parent != y->parent) {
    x = x->parent;
    y = y->parent;
  }
  return x->index < y->index;
}

// The heap's order: the node the walk reaches first on top.
bool Later(const NodePtr& a, const NodePtr& b) { return Before(b.get(), a.get()); }

}  // namespace

}  // namespace velloran
