#include "worklist/read_ahead.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fs/prefetch.h"
#include "worklist/read_ahead_node.h"

namespace velloran {

namespace {

// How far the workers may run ahead of the search: folders read and not yet taken, and their bytes.
constexpr std::size_t kAheadFolders = 1024;
constexpr std::size_t kAheadBytes = 8u << 20;
// Folder descriptors kept open for opening subdirectories relative to them; past this many a
// subdirectory is reached through the safe component walk.
constexpr int kHeldFds = 256;
// How often a search waiting for a worker asks whether it was stopped.
constexpr auto kWaitSlice = std::chrono::milliseconds(5);
// Threads that keep a cold disk busy even where there are few cores, and the most a walk grows to
// while its folders come from the disk.
constexpr int kDiskThreads = 4;
constexpr int kMostThreads = 48;

// Blocks this thread has read from a disk so far.
long ThreadInBlocks() {
  rusage usage {};
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_inblock : 0;
}

std::atomic<bool> g_hookSet{false};
std::mutex g_hookMutex;
std::function<void(const std::string&, bool)> g_hook;

void RunHook(const std::string& path, bool read) {
  if (!g_hookSet.load(std::memory_order_acquire)) return;
  std::function<void(const std::string&, bool)> hook;
  {
    std::lock_guard lock(g_hookMutex);
    hook = g_hook;
  }
  if (hook) hook(path, read);
}

}  // namespace

void SetReadAheadHookForTests(std::function<void(const std::string& path, bool read)> hook) {
  std::lock_guard lock(g_hookMutex);
  g_hook = std::move(hook);
  g_hookSet.store(static_cast<bool>(g_hook), std::memory_order_release);
}

// Everything the workers use; each worker holds it, so it outlives the search that made it.
struct FolderReadAhead::Shared : std::enable_shared_from_this<FolderReadAhead::Shared> {
  struct Fetched {
    std::shared_ptr<const Listing> listing;
    std::vector<NodePtr> children;
    bool kept = false;
  };

  Shared(std::shared_ptr<ListingWants> wants, std::shared_ptr<KeptListings> kept, bool keep)
      : wants(std::move(wants)), kept(std::move(kept)), keep(keep) {}

  std::shared_ptr<ListingWants> wants;
  std::shared_ptr<KeptListings> kept;
  const bool keep;
  std::size_t takenKept = 0;
  std::mutex mutex;
  std::condition_variable workCv, doneCv;
  std::vector<NodePtr> queue;  // a heap: the node the walk reaches first on top
  NodePtr root;
  std::atomic<std::size_t> aheadFolders{0}, aheadBytes{0};
  std::atomic<bool> full{false};  // the workers rest until the search has caught up
  bool waiting = false;           // the search waits for a worker
  std::atomic<bool> cancel{false};
  std::atomic<int> heldFds{0};
  std::atomic<int> threads{0};
  std::size_t listedHere = 0;

  void StartWorker() {
    threads.fetch_add(1, std::memory_order_relaxed);
    try {
      std::thread([s = shared_from_this()] { s->Work(); }).detach();
    } catch (...) {
      threads.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
  }

  // Once the workers are a full budget ahead they rest until the search has taken half of it, so
  // that they are woken once per half budget rather than once per folder.
  bool Ahead() {
    if (aheadFolders.load(std::memory_order_relaxed) >= kAheadFolders ||
        aheadBytes.load(std::memory_order_relaxed) >= kAheadBytes)
      full.store(true, std::memory_order_relaxed);
    return full.load(std::memory_order_relaxed);
  }

  [[nodiscard]] bool CaughtUp() const {
    return aheadFolders.load(std::memory_order_relaxed) <= kAheadFolders / 2 &&
           aheadBytes.load(std::memory_order_relaxed) <= kAheadBytes / 2;
  }

  void Push(NodePtr node) {
    node->state.store(Node::kQueued, std::memory_order_relaxed);
    queue.push_back(std::move(node));
    std::push_heap(queue.begin(), queue.end(), Later);
  }

  // Called with the lock held: the node the walk reaches first leaves the queue, to be read ahead.
  NodePtr PopNext() {
    std::pop_heap(queue.begin(), queue.end(), Later);
    NodePtr node = std::move(queue.back());
    queue.pop_back();
    node->state.store(Node::kListing, std::memory_order_relaxed);
    aheadFolders.fetch_add(1, std::memory_order_relaxed);
    return node;
  }

  // Called with the lock held: a folder read ahead becomes Ready, unless it is no longer wanted.
  bool PublishAhead(const NodePtr& node, Fetched got) {
    if (node->dropped) {
      aheadFolders.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    aheadBytes.fetch_add(got.listing->Bytes(), std::memory_order_relaxed);
    Publish(node, std::move(got), Node::kReady);
    return true;
  }

  void Work() {
    std::unique_lock lock(mutex);
    for (;;) {
      workCv.wait(lock, [&] { return cancel.load() || (!queue.empty() && !Ahead()); });
      if (cancel) return;
      NodePtr node = PopNext();
      Fetched got;
      try {
        got = Fetch(*node, lock, &cancel);
      } catch (...) {
        // The search that takes this folder fails the way it would had it read the folder itself.
        if (!lock.owns_lock()) lock.lock();
        aheadFolders.fetch_sub(1, std::memory_order_relaxed);
        if (!node->dropped) {
          node->error = std::current_exception();
          node->state.store(Node::kReady, std::memory_order_release);
        }
        if (waiting) doneCv.notify_one();
        continue;
      }
      if (!got.listing) {  // cancelled
        aheadFolders.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
      if (PublishAhead(node, std::move(got)) && waiting) doneCv.notify_one();
    }
  }

  // Called with the lock held, which is given up while the folder is read; the subdirectories'
  // nodes are made then too. cancel is set for a worker.
  Fetched Fetch(Node& node, std::unique_lock<std::mutex>& lock, const std::atomic<bool>* cancel,
                bool useKept = true) {
    Fetched got;
    std::shared_ptr<HeldFd> parentFd = node.parentFd;
    lock.unlock();
    if (cancel) RunHook(node.path, false);
    std::shared_ptr<HeldFd> held;
    int fd = -1;
    if (useKept && kept && !keep) {
      // A kept listing that will still be young when the search takes it (the workers are only a
      // few folders ahead of the search).
      auto listing = kept->Find(node.path);
      const std::uint32_t bit = listing ? Bit(*listing) : 0;
      if (bit && std::chrono::steady_clock::now() - listing->readAt > KeptListingLifetime()) {
        // Too old to be used as it is: brought up to date where its names still hold.
        auto refreshed = RefreshListing(*listing, *wants, bit, parentFd ? parentFd->fd : -1, node.nameAt, node.root, &fd);
        if (refreshed) {
          got.listing = std::move(refreshed);
          got.kept = true;
        }
      } else if (bit) {
        // The folder is opened all the same, to see that it is the one listed, unchanged, and to
        // open its subdirectories relative to it.
        fd = OpenListedFolder(node.path, parentFd ? parentFd->fd : -1, node.nameAt, node.root, node.ntfsMounts);
        if (fd >= 0 && StillCurrentAt(*listing, fd)) {
          got.listing = CompleteListing(std::move(listing), *wants, bit, fd);
          got.kept = true;
          bool anyEnter = false;
          for (const ListedEntry& e : got.listing->entries) anyEnter |= (e.flags & ListedEntry::kEnter) != 0;
          if (!anyEnter) {
            close(fd);
            fd = -1;
          }
        } else if (fd >= 0) {
          close(fd);
          fd = -1;
        }
      }
    }
    if (!got.listing) {
      const long blocks = cancel ? ThreadInBlocks() : 0;
      got.listing = ListFolder(*wants, node.path, parentFd ? parentFd->fd : -1, node.nameAt, node.root,
                               node.ntfsMounts, cancel, &fd);
      // A worker that waited for the disk: the walk waits on the disk, not on the processors, and
      // more folders read at once keep it busier.
      if (cancel && ThreadInBlocks() != blocks && threads.load(std::memory_order_relaxed) < kMostThreads &&
          !cancel->load(std::memory_order_relaxed)) {
        try {
          StartWorker();
        } catch (const std::system_error&) {
          // No more threads to be had: the walk goes on with those it has.
        }
      }
    }
    if (fd >= 0) {
      if (got.listing && heldFds.load(std::memory_order_relaxed) < kHeldFds)
        held = std::make_shared<HeldFd>(fd, heldFds);
      else
        close(fd);
    }
    parentFd.reset();
    if (cancel && got.listing) RunHook(node.path, true);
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

  // Called with the lock held: the node gets its listing and its subdirectories, which are queued
  // for the workers while subfolders are searched.
  void Publish(const NodePtr& node, Fetched got, int state) {
    node->listing = std::move(got.listing);
    node->fromKept = got.kept;
    node->children = std::move(got.children);
    std::size_t queued = 0;
    if (wants->descend.load(std::memory_order_relaxed)) {
      for (const NodePtr& child : node->children) {
        Push(child);
        ++queued;
      }
    }
    node->state.store(state, std::memory_order_release);
    if (queued == 1)
      workCv.notify_one();
    else if (queued > 1)
      workCv.notify_all();
  }

  // Called with the lock held.
  void Drop(Node& node, bool& unqueue) {
    if (node.dropped) return;
    node.dropped = true;
    switch (node.state.load(std::memory_order_relaxed)) {
      case Node::kQueued: unqueue = true; break;
      case Node::kReady:
        if (node.listing) {
          aheadFolders.fetch_sub(1, std::memory_order_relaxed);
          aheadBytes.fetch_sub(node.listing->Bytes(), std::memory_order_relaxed);
        }
        break;
      default: break;
    }
    node.listing.reset();
    node.parentFd.reset();
    for (const NodePtr& child : node.children) Drop(*child, unqueue);
    node.children.clear();
  }

  // Called with the lock held: takes one node, or every dropped one, out of the queue.
  void Unqueue(const NodePtr& node) {
    if (node && !queue.empty() && queue.front() == node) {
      std::pop_heap(queue.begin(), queue.end(), Later);
      queue.pop_back();
      return;
    }
    std::erase_if(queue, [&](const NodePtr& n) { return node ? n == node : n->dropped; });
    std::make_heap(queue.begin(), queue.end(), Later);
  }

  // Called with the lock held: the walk has gone past the folders read ahead below a node.
  void DropBelow(const NodePtr& node, bool self) {
    bool unqueue = false;
    if (self) {
      Drop(*node, unqueue);
    } else {
      for (const NodePtr& child : node->children)
        if (child->state.load(std::memory_order_relaxed) != Node::kTaken) Drop(*child, unqueue);
      node->children.clear();
      node->parentFd.reset();
    }
    if (unqueue) Unqueue(nullptr);
    if (CaughtUp()) full = false;
    workCv.notify_all();
  }

  std::shared_ptr<const Listing> Take(const NodePtr& node, const std::function<bool()>& stopped);

  // The bit of this walk's piece in a kept listing; 0 when it was not made for that piece.
  std::uint32_t Bit(const Listing& l) const {
    if (!l.pieceTexts || !wants->pieceTexts || wants->pieceTexts->empty()) return 0;
    const auto& texts = *l.pieceTexts;
    const auto at = std::find(texts.begin(), texts.end(), wants->pieceTexts->front());
    return at == texts.end() ? 0 : std::uint32_t{1} << (at - texts.begin());
  }
};

int DefaultReadAheadWorkers() {
  const int spare = SpareCoreThreads(15);
  return spare == 0 ? 0 : std::max(spare, kDiskThreads);
}

FolderReadAhead::FolderReadAhead(std::shared_ptr<ListingWants> wants, int workers, std::shared_ptr<KeptListings> kept,
                                 bool keep)
    : m_s(std::make_shared<Shared>(std::move(wants), std::move(kept), keep)) {
  for (int i = 0; i < std::max(workers, 1); ++i) m_s->StartWorker();
}

FolderReadAhead::~FolderReadAhead() {
  EndWalk();
  {
    std::lock_guard lock(m_s->mutex);
    m_s->cancel = true;
  }
  m_s->workCv.notify_all();
}

FolderReadAhead::NodePtr FolderReadAhead::BeginWalk(const std::string& nativeRoot) {
  auto root = std::make_shared<Node>();
  root->path = nativeRoot;
  root->root = true;
  std::lock_guard lock(m_s->mutex);
  m_s->root = root;
  m_s->Push(root);
  m_s->workCv.notify_one();
  return root;
}

std::shared_ptr<const Listing> FolderReadAhead::Take(const NodePtr& node, const std::function<bool()>& stopped) {
  return m_s->Take(node, stopped);
}

std::shared_ptr<const Listing> FolderReadAhead::Shared::Take(const NodePtr& node,
                                                             const std::function<bool()>& stopped) {
  std::shared_ptr<const Listing> listing;
  bool fresh = false;
  if (node->state.load(std::memory_order_acquire) == Node::kReady && !node->error) {
    listing = std::move(node->listing);
  } else {
    std::unique_lock lock(mutex);
    for (;;) {
      const int state = node->state.load(std::memory_order_acquire);
      if (state == Node::kReady) {
        if (node->error) {
          const std::exception_ptr error = node->error;
          node->error = nullptr;
          node->state.store(Node::kTaken, std::memory_order_relaxed);
          std::rethrow_exception(error);
        }
        listing = std::move(node->listing);
        break;
      }
      if (state == Node::kListing) {
        // Rather than wait for the worker, read the next folder the walk will need.
        if (!queue.empty() && !Ahead()) {
          NodePtr next = PopNext();
          Fetched got = Fetch(*next, lock, nullptr);
          ++listedHere;
          PublishAhead(next, std::move(got));
          continue;
        }
        waiting = true;
        doneCv.wait_for(lock, kWaitSlice);
        waiting = false;
        if (stopped && node->state.load(std::memory_order_acquire) == Node::kListing) {
          // The window's messages run without the lock: they may end the search.
          lock.unlock();
          const bool stop = stopped();
          lock.lock();
          if (stop) return nullptr;
        }
        continue;
      }
      // Not read yet: read here rather than wait.
      if (state == Node::kQueued) Unqueue(node);
      node->state.store(Node::kListing, std::memory_order_relaxed);
      Fetched got = Fetch(*node, lock, nullptr);
      fresh = !got.kept;
      if (fresh) ++listedHere;
      Publish(node, std::move(got), Node::kTaken);
      listing = std::move(node->listing);
      break;
    }
  }
  if (node->state.load(std::memory_order_relaxed) == Node::kReady) {
    aheadFolders.fetch_sub(1, std::memory_order_relaxed);
    aheadBytes.fetch_sub(listing->Bytes(), std::memory_order_relaxed);
    if (full.load(std::memory_order_relaxed) && CaughtUp()) {
      std::lock_guard lock(mutex);
      full.store(false, std::memory_order_relaxed);
      workCv.notify_all();
    }
  }
  node->state.store(Node::kTaken, std::memory_order_relaxed);
  // Read ahead: the listing must be young enough, and the folder must still hold what was read.
  if (!fresh) {
    const bool young = std::chrono::steady_clock::now() - listing->readAt <= ListingLifetime();
    const int parent = node->parentFd ? node->parentFd->fd : -1;
    // (A kept listing was checked by the worker that opened the folder.)
    if (!young || (!node->fromKept && !StillCurrent(*listing, parent, node->path.c_str() + node->nameAt))) {
      std::unique_lock lock(mutex);
      bool unqueue = false;
      for (const NodePtr& child : node->children) Drop(*child, unqueue);
      node->children.clear();
      if (unqueue) Unqueue(nullptr);
      node->state.store(Node::kListing, std::memory_order_relaxed);
      Fetched got = Fetch(*node, lock, nullptr, false);
      ++listedHere;
      Publish(node, std::move(got), Node::kTaken);
      listing = std::move(node->listing);
    } else if (node->fromKept) {
      ++takenKept;
    }
  }
  node->parentFd.reset();
  if (keep && kept) kept->Keep(listing);
  return listing;
}

FolderReadAhead::NodePtr FolderReadAhead::Child(const NodePtr& node, std::size_t k) {
  if (k >= node->children.size()) return nullptr;
  NodePtr child = node->children[k];
  // Searched although subfolders were off when it was listed: the workers may go below it now.
  if (child->state.load(std::memory_order_relaxed) == Node::kKnown &&
      m_s->wants->descend.load(std::memory_order_relaxed)) {
    std::lock_guard lock(m_s->mutex);
    m_s->Push(child);
    m_s->workCv.notify_one();
  }
  return child;
}

void FolderReadAhead::Leave(const NodePtr& node) {
  if (node->state.load(std::memory_order_acquire) != Node::kTaken) {
    // Left without being taken (the search ended in it): a worker may still be reading it.
    std::lock_guard lock(m_s->mutex);
    m_s->DropBelow(node, true);
    return;
  }
  // The search holds the parent's descriptor no longer than until its own folder was taken.
  bool allTaken = true;
  for (const NodePtr& child : node->children)
    if (child->state.load(std::memory_order_relaxed) != Node::kTaken) allTaken = false;
  if (allTaken) {
    // The workers are done with every one of them: no lock needed.
    node->children.clear();
    node->parentFd.reset();
    return;
  }
  std::lock_guard lock(m_s->mutex);
  m_s->DropBelow(node, false);
}

void FolderReadAhead::EndWalk() {
  std::lock_guard lock(m_s->mutex);
  bool unqueue = false;
  if (m_s->root) m_s->Drop(*m_s->root, unqueue);
  m_s->root.reset();
  m_s->queue.clear();
  // What was read ahead is gone: the next walk starts with the whole budget.
  m_s->full = false;
}

std::size_t FolderReadAhead::ListedHere() const { return m_s->listedHere; }

std::size_t FolderReadAhead::TakenKept() const { return m_s->takenKept; }

bool FolderReadAhead::ReadyForTests(const NodePtr& node) const {
  return node->state.load(std::memory_order_acquire) == Node::kReady;
}

}  // namespace velloran
