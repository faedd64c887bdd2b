#include "worklist/read_ahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include "platform/fs/prefetch.h"

namespace velloran {

namespace {

// How far the workers may run ahead of the search: folders read and not yet taken, and their bytes.
constexpr std::size_t kAheadFolders = 1024;
constexpr std::size_t kAheadBytes = 8u << 20;
// Listings kept for the later type pieces of a search.
constexpr std::size_t kKeptBytes = 24u << 20;
// Folder descriptors kept open for opening subdirectories relative to them; past this many a
// subdirectory is opened by its path.
constexpr int kHeldFds = 256;

}  // namespace

// A folder descriptor shared by the subdirectories still to be opened below it.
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
  bool dropped = false, fromKept = false;  // guarded by the lock
  bool root = false, ntfsMounts = true;
  std::string path;
  std::size_t nameAt = 0;  // where the last component starts in path
  std::shared_ptr<HeldFd> parentFd;
  std::shared_ptr<const Listing> listing;
  std::vector<NodePtr> children;
};

namespace {

// Depth-first order: an ancestor before its descendants, otherwise the order of the two branches
// below their lowest common ancestor.
bool Before(const FolderReadAhead::Node* a, const FolderReadAhead::Node* b) {
  const FolderReadAhead::Node *x = a, *y = b;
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
bool Later(const FolderReadAhead::NodePtr& a, const FolderReadAhead::NodePtr& b) { return Before(b.get(), a.get()); }

}  // namespace

int DefaultReadAheadWorkers() { return SpareCoreThreads(15); }

FolderReadAhead::FolderReadAhead(ListingWants& wants, int workers) : m_wants(wants), m_kept(kKeptBytes) {
  for (int i = 0; i < std::max(workers, 1); ++i) m_threads.emplace_back([this] { Work(); });
}

FolderReadAhead::~FolderReadAhead() {
  {
    std::lock_guard lock(m_mutex);
    m_cancel = true;
  }
  m_workCv.notify_all();
  for (auto& t : m_threads) t.join();
  EndWalk();
}

// Once the workers are a full budget ahead they rest until the search has taken half of it, so
// that they are woken once per half budget rather than once per folder.
bool FolderReadAhead::Ahead() {
  if (m_aheadFolders.load(std::memory_order_relaxed) >= kAheadFolders ||
      m_aheadBytes.load(std::memory_order_relaxed) >= kAheadBytes)
    m_full.store(true, std::memory_order_relaxed);
  return m_full.load(std::memory_order_relaxed);
}

void FolderReadAhead::Push(NodePtr node) {
  node->state.store(Node::kQueued, std::memory_order_relaxed);
  m_queue.push_back(std::move(node));
  std::push_heap(m_queue.begin(), m_queue.end(), Later);
}

bool FolderReadAhead::CaughtUp() const {
  return m_aheadFolders.load(std::memory_order_relaxed) <= kAheadFolders / 2 &&
         m_aheadBytes.load(std::memory_order_relaxed) <= kAheadBytes / 2;
}

// Called with the lock held: the node the walk reaches first leaves the queue, to be read ahead.
FolderReadAhead::NodePtr FolderReadAhead::PopNext() {
  std::pop_heap(m_queue.begin(), m_queue.end(), Later);
  NodePtr node = std::move(m_queue.back());
  m_queue.pop_back();
  node->state.store(Node::kListing, std::memory_order_relaxed);
  m_aheadFolders.fetch_add(1, std::memory_order_relaxed);
  return node;
}

// Called with the lock held: a folder read ahead becomes Ready, unless it is no longer wanted.
bool FolderReadAhead::PublishAhead(const NodePtr& node, Fetched got) {
  if (node->dropped) {
    m_aheadFolders.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  m_aheadBytes.fetch_add(got.listing->Bytes(), std::memory_order_relaxed);
  Publish(node, std::move(got), Node::kReady);
  return true;
}

void FolderReadAhead::Work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_workCv.wait(lock, [&] { return m_cancel || (!m_queue.empty() && !Ahead()); });
    if (m_cancel) return;
    NodePtr node = PopNext();
    Fetched got = Fetch(*node, lock, &m_cancel);
    if (!got.listing) {  // cancelled
      m_aheadFolders.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    if (PublishAhead(node, std::move(got)) && m_waiting) m_doneCv.notify_one();
  }
}

// Called with the lock held, which is given up while the folder is read; the subdirectories'
// nodes are made then too.
FolderReadAhead::Fetched FolderReadAhead::Fetch(Node& node, std::unique_lock<std::mutex>& lock,
                                                const std::atomic<bool>* cancel) {
  Fetched got;
  if (auto kept = m_kept.Find(node.path)) {
    got.listing = std::move(kept);
    got.kept = true;
    if (!m_keep) m_kept.Erase(node.path);
  }
  std::shared_ptr<HeldFd> parentFd = std::move(node.parentFd);
  lock.unlock();
  std::shared_ptr<HeldFd> held;
  if (!got.listing) {
    int fd = -1;
    got.listing = ListFolder(m_wants, node.path, parentFd ? parentFd->fd : -1, node.nameAt, node.root,
                             node.ntfsMounts, cancel, &fd);
    if (fd >= 0) {
      if (got.listing && m_heldFds.load(std::memory_order_relaxed) < kHeldFds)
        held = std::make_shared<HeldFd>(fd, m_heldFds);
      else
        close(fd);
    }
  }
  parentFd.reset();
  if (got.listing) {
    const Listing& l = *got.listing;
    std::uint32_t k = 0;
    for (const ListedEntry& e : l.entries) {
      if (!(e.flags & ListedEntry::kEnter)) continue;
      auto child = std::make_shared<Node>();
      child->parent = &node;
      child->index = k++;
      child->depth = node.depth + 1;
      child->ntfsMounts = l.ntfsMounts;
      child->path.reserve(l.path.size() + 1 + e.nameLength);
      child->path = l.path;
      child->path += '/';
      child->nameAt = child->path.size();
      child->path.append(l.NativeName(e), e.nameLength);
      child->parentFd = held;
      got.children.push_back(std::move(child));
    }
  }
  lock.lock();
  return got;
}

// Called with the lock held: the node gets its listing and its subdirectories, which are queued for
// the workers while subfolders are searched.
void FolderReadAhead::Publish(const NodePtr& node, Fetched got, int state) {
  node->listing = std::move(got.listing);
  node->fromKept = got.kept;
  node->children = std::move(got.children);
  // A subdirectory kept from an earlier piece is not queued: the search takes it straight from
  // the kept ones.
  std::size_t queued = 0;
  if (m_wants.descend.load(std::memory_order_relaxed)) {
    for (const NodePtr& child : node->children) {
      if (m_kept.Has(child->path)) continue;
      Push(child);
      ++queued;
    }
  }
  node->state.store(state, std::memory_order_release);
  if (queued == 1)
    m_workCv.notify_one();
  else if (queued > 1)
    m_workCv.notify_all();
}

FolderReadAhead::NodePtr FolderReadAhead::BeginWalk(const std::string& nativeRoot, bool keepForLater) {
  auto root = std::make_shared<Node>();
  root->path = nativeRoot;
  root->root = true;
  std::lock_guard lock(m_mutex);
  m_keep = keepForLater;
  m_root = root;
  Push(root);
  m_workCv.notify_one();
  return root;
}

std::shared_ptr<const Listing> FolderReadAhead::Take(const NodePtr& node) {
  std::shared_ptr<const Listing> listing;
  bool fresh = false;
  if (node->state.load(std::memory_order_acquire) == Node::kReady) {
    listing = std::move(node->listing);
  } else {
    std::unique_lock lock(m_mutex);
    for (;;) {
      const int state = node->state.load(std::memory_order_acquire);
      if (state == Node::kReady) {
        listing = std::move(node->listing);
        break;
      }
      if (state == Node::kListing) {
        // Rather than wait for the worker, read the next folder the walk will need.
        if (!m_queue.empty() && !Ahead()) {
          NodePtr next = PopNext();
          Fetched got = Fetch(*next, lock, nullptr);
          ++m_listedHere;
          PublishAhead(next, std::move(got));
          continue;
        }
        m_waiting = true;
        m_doneCv.wait(lock);
        m_waiting = false;
        continue;
      }
      // Not read yet: read here rather than wait.
      if (state == Node::kQueued) Unqueue(node);
      node->state.store(Node::kListing, std::memory_order_relaxed);
      Fetched got = Fetch(*node, lock, nullptr);
      fresh = !got.kept;
      if (fresh) ++m_listedHere;
      Publish(node, std::move(got), Node::kTaken);
      listing = std::move(node->listing);
      break;
    }
  }
  if (node->state.load(std::memory_order_relaxed) == Node::kReady) {
    m_aheadFolders.fetch_sub(1, std::memory_order_relaxed);
    m_aheadBytes.fetch_sub(listing->Bytes(), std::memory_order_relaxed);
    if (m_full.load(std::memory_order_relaxed) && CaughtUp()) {
      std::lock_guard lock(m_mutex);
      m_full.store(false, std::memory_order_relaxed);
      m_workCv.notify_all();
    }
  }
  node->state.store(Node::kTaken, std::memory_order_relaxed);
  // Read ahead or kept from an earlier piece: the folder must still hold what was read.
  if (!fresh && !StillCurrent(*listing)) {
    std::unique_lock lock(m_mutex);
    bool unqueue = false;
    for (const NodePtr& child : node->children) Drop(*child, unqueue);
    node->children.clear();
    if (unqueue) Unqueue(nullptr);
    m_kept.Erase(listing->path);
    node->state.store(Node::kListing, std::memory_order_relaxed);
    node->fromKept = false;
    node->parentFd.reset();
    const bool keep = m_keep;
    m_keep = true;  // not from the kept ones: it was just taken out
    Fetched got = Fetch(*node, lock, nullptr);
    m_keep = keep;
    got.kept = false;
    ++m_listedHere;
    Publish(node, std::move(got), Node::kTaken);
    listing = std::move(node->listing);
  }
  if (node->fromKept) {
    ++m_takenKept;
  } else if (m_keep) {
    std::lock_guard lock(m_mutex);
    m_kept.Keep(listing);
  }
  return listing;
}

FolderReadAhead::NodePtr FolderReadAhead::Child(const NodePtr& node, std::size_t k) {
  if (k >= node->children.size()) return nullptr;
  NodePtr child = node->children[k];
  // Searched although subfolders were off when it was listed: the workers may go below it now.
  if (child->state.load(std::memory_order_relaxed) == Node::kKnown &&
      m_wants.descend.load(std::memory_order_relaxed)) {
    std::lock_guard lock(m_mutex);
    if (!m_kept.Has(child->path)) {
      Push(child);
      m_workCv.notify_one();
    }
  }
  return child;
}

// Called with the lock held.
void FolderReadAhead::Drop(Node& node, bool& unqueue) {
  if (node.dropped) return;
  node.dropped = true;
  switch (node.state.load(std::memory_order_relaxed)) {
    case Node::kQueued: unqueue = true; break;
    case Node::kReady:
      m_aheadFolders.fetch_sub(1, std::memory_order_relaxed);
      m_aheadBytes.fetch_sub(node.listing->Bytes(), std::memory_order_relaxed);
      break;
    default: break;
  }
  node.listing.reset();
  node.parentFd.reset();
  for (const NodePtr& child : node.children) Drop(*child, unqueue);
  node.children.clear();
}

// Called with the lock held: takes one node, or every dropped one, out of the queue.
void FolderReadAhead::Unqueue(const NodePtr& node) {
  if (node && !m_queue.empty() && m_queue.front() == node) {
    std::pop_heap(m_queue.begin(), m_queue.end(), Later);
    m_queue.pop_back();
    return;
  }
  std::erase_if(m_queue, [&](const NodePtr& n) { return node ? n == node : n->dropped; });
  std::make_heap(m_queue.begin(), m_queue.end(), Later);
}

void FolderReadAhead::Leave(const NodePtr& node) {
  bool allTaken = true;
  for (const NodePtr& child : node->children)
    if (child->state.load(std::memory_order_relaxed) != Node::kTaken) allTaken = false;
  if (allTaken) {
    // The workers are done with every one of them: no lock needed.
    node->children.clear();
    node->parentFd.reset();
    return;
  }
  std::lock_guard lock(m_mutex);
  bool unqueue = false;
  for (const NodePtr& child : node->children)
    if (child->state.load(std::memory_order_relaxed) != Node::kTaken) Drop(*child, unqueue);
  node->children.clear();
  node->parentFd.reset();
  if (unqueue) Unqueue(nullptr);
  if (CaughtUp()) m_full = false;
  m_workCv.notify_all();
}

void FolderReadAhead::EndWalk() {
  std::lock_guard lock(m_mutex);
  bool unqueue = false;
  if (m_root) Drop(*m_root, unqueue);
  m_root.reset();
  m_queue.clear();
  // What was read ahead is gone: the next walk starts with the whole budget.
  m_full = false;
}

void FolderReadAhead::ForgetKept() {
  std::lock_guard lock(m_mutex);
  m_kept.Clear();
}

}  // namespace velloran
