// Listing folders ahead of the search. Worker threads read folders in the order the search will
// visit them (depth first, subdirectories in listing order) and keep for each one a Listing: every
// entry's name and type and, for the entries the search can need, the stat fields and the attribute
// word. The search's own thread takes the listings one folder at a time and decides everything
// itself; a folder it wants before a worker got to it, it lists itself. The workers never change
// anything on disk, stay a bounded number of folders and bytes ahead, and are cancelled and joined
// when the FolderReadAhead goes. Listings of the whole walk are kept for the later type pieces
// within a budget, so the same folders are not read again for every piece.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fs/fs.h"

namespace velloran {

// One entry of a listed folder.
struct ListedEntry {
  enum : std::uint8_t {
    kHasName = 0x01,     // the code-page name is kept (cpAt, cpLength)
    kHasStat = 0x02,     // size and the last-write and last-access times were read
    kHasCreate = 0x04,   // the creation time was read
    kHasAttr = 0x08,     // the attribute word was read
    kEnter = 0x10,       // a subdirectory the search descends into
    kNativeName = 0x20,  // the native name is kept (nameAt, nameLength)
  };
  std::uint32_t nameAt = 0, cpAt = 0;
  std::uint32_t pieces = 0;  // bit p: the name matches type piece p (p < kMaskedPieces)
  std::uint16_t nameLength = 0, cpLength = 0;
  EntryKind kind = EntryKind::Unknown;
  std::uint8_t flags = 0;
  std::int32_t attr = -1;    // -1 when the entry could not be read
  std::int64_t size = -1;    // -1 when the stat failed
  FILETIME lastWrite = 0, lastAccess = 0, creation = 0;
};

// A folder as a worker read it. The names are kept NUL-terminated in two byte buffers.
struct Listing {
  std::string path;  // native path of the folder
  bool opened = false;
  bool followLast = false;  // a search root: a link as its last component was followed
  bool ntfsMounts = true;   // what the walk learnt from the mount table
  // The folder as it was before it was read: a folder whose entries changed since (its
  // modification time moves) or that was replaced is read again when the search reaches it.
  // A folder changed just before it was read may change again within the same tick of the file
  // system's clock without its time moving: such a listing is never trusted later.
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  bool recent = false;
  std::vector<ListedEntry> entries;
  std::string names, cpNames;

  [[nodiscard]] const char* NativeName(const ListedEntry& e) const { return names.data() + e.nameAt; }
  [[nodiscard]] std::string CpName(const ListedEntry& e) const { return cpNames.substr(e.cpAt, e.cpLength); }
  [[nodiscard]] std::size_t Bytes() const {
    return sizeof(Listing) + path.capacity() + entries.capacity() * sizeof(ListedEntry) + names.capacity() +
           cpNames.capacity();
  }
};

// True when the folder is still the one that was listed, with the same entries.
bool StillCurrent(const Listing& listing);

// The attribute bits a subdirectory may carry and still be searched.
constexpr std::int64_t kDirectorySet = 0x2016;

// True when the file system names are UTF-8, so that a suffix pattern can be tested on them
// before any conversion.
bool FsNamesAreUtf8();

// Pieces beyond this many are matched by the search itself from the kept names.
constexpr std::size_t kMaskedPieces = 32;

// What the search can need of a folder's entries. The patterns are fixed for the whole search; the
// hints follow the live controls as the search reads them and only decide what is read ahead
// (whatever a listing lacks, the search reads itself).
struct ListingWants {
  std::vector<NamePattern> pieces;  // the distinct non-empty type pieces
  std::atomic<bool> stat{false};    // a size or date filter is on
  std::atomic<bool> creation{false};  // the date filter's kind is the creation time
  std::atomic<bool> descend{true};  // subfolders are searched
};

// Reads one folder into a Listing. `parentFd` (or -1) is the open parent folder; without it the
// path is opened as it stands. `cancel`, when set, ends the reading early (the listing is then
// incomplete and must not be used).
// With fdOut, a folder that has subdirectories to descend into hands its open descriptor there.
std::shared_ptr<Listing> ListFolder(const ListingWants& wants, const std::string& path, int parentFd,
                                    std::size_t nameAt, bool root, bool ntfsMounts,
                                    const std::atomic<bool>* cancel, int* fdOut = nullptr);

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
  std::unordered_map<std::string, std::shared_ptr<const Listing>> m_kept;
  std::size_t m_keptBytes = 0;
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
