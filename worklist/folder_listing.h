// One folder as read for the search: the entries the search can need (the subdirectories it may
// enter and the files that match a type piece), in NTFS name order, with their names, types and,
// as far as asked for, the stat fields and the attribute word (ListFolder); and whether such a
// listing still shows the folder as it is (StillCurrent). Reading the folders ahead is
// read_ahead.h's job; the listings of a search's first walk are kept for its later type pieces
// (KeptListings).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  bool namesSettled = false;  // the folder's time was old enough to show any later change of names
  // When the reading started: whatever changed before then is in the listing.
  std::chrono::steady_clock::time_point readAt;
  std::vector<ListedEntry> entries;
  std::string names, cpNames;
  std::shared_ptr<const std::vector<std::string>> pieceTexts;  // what the bits of `pieces` stand for

  [[nodiscard]] const char* NativeName(const ListedEntry& e) const { return names.data() + e.nameAt; }
  [[nodiscard]] std::string CpName(const ListedEntry& e) const { return cpNames.substr(e.cpAt, e.cpLength); }
  [[nodiscard]] std::size_t Bytes() const {
    return sizeof(Listing) + path.capacity() + entries.capacity() * sizeof(ListedEntry) + names.capacity() +
           cpNames.capacity();
  }
};

// A listing read longer ago than this is not used: the folder is read again when the walk reaches
// it, so any change made before then is seen.
constexpr std::chrono::milliseconds kListingLifetime{1000};
// The lifetime in force (kListingLifetime unless a test set another), and what is left of it for a
// kept listing handed to a worker, which the search takes a little later.
std::chrono::milliseconds ListingLifetime();
std::chrono::milliseconds KeptListingLifetime();
// For tests: how old a listing read ahead may be when the search takes it.
void SetListingLifetimeForTests(std::chrono::milliseconds lifetime);

// True when the folder is still the one that was listed, with the same entries. parentFd (or -1)
// is the parent folder held open and name the folder's name in it; without it the folder is
// reached through the safe component walk.
bool StillCurrent(const Listing& listing, int parentFd, const char* name);

// The same for the folder open at fd; and the folder of a listing opened as ListFolder opens it
// (-1 when it cannot be).
bool StillCurrentAt(const Listing& listing, int fd);
int OpenListedFolder(const std::string& path, int parentFd, std::size_t nameAt, bool root, bool ntfsMounts);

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
  std::vector<NamePattern> pieces;  // the type pieces listed for
  std::shared_ptr<const std::vector<std::string>> pieceTexts;  // their texts, in the same order
  std::atomic<bool> stat{false};    // a size or date filter is on
  std::atomic<bool> creation{false};  // the date filter's kind is the creation time
  std::atomic<bool> descend{true};  // subfolders are searched
};

// Reads one folder into a Listing. `parentFd` (or -1) is the open parent folder; without it the
// path is reached through the safe component walk (a root: all of it, its last link included). `cancel`, when set, ends the reading early (the listing is then
// incomplete and must not be used).
// With fdOut, a folder that has subdirectories to descend into hands its open descriptor there.
std::shared_ptr<Listing> ListFolder(const ListingWants& wants, const std::string& path, int parentFd,
                                    std::size_t nameAt, bool root, bool ntfsMounts,
                                    const std::atomic<bool>* cancel, int* fdOut = nullptr);

// A kept listing brought up to date for a later walk instead of reading the folder again: when the
// folder is the one listed and its names cannot have changed since (its time, settled when it was
// read, has not moved), a copy with the fields of the subdirectories and of the files matching
// `bit` read afresh; null otherwise. fdOut as for ListFolder.
std::shared_ptr<Listing> RefreshListing(const Listing& old, const ListingWants& wants, std::uint32_t bit, int parentFd,
                                        std::size_t nameAt, bool root, int* fdOut);

// A young kept listing as a later walk needs it: the attribute word and the filters' fields of the
// files matching `bit` that the first walk left unread, read through the folder open at fd (which
// stays open); the listing itself when it lacks none.
std::shared_ptr<const Listing> CompleteListing(std::shared_ptr<const Listing> listing, const ListingWants& wants,
                                               std::uint32_t bit, int fd);

// The listings of the first walk of a search, kept by native path for the walks of its later type
// pieces as long as they are young enough and fit the byte budget. Safe to use from several threads.
class KeptListings {
 public:
  explicit KeptListings(std::size_t budget) : m_budget(budget) {}
  // The kept listing of that folder, or null.
  [[nodiscard]] std::shared_ptr<const Listing> Find(const std::string& path) const;
  // Keeps the listing unless it no longer fits the budget.
  void Keep(std::shared_ptr<const Listing> listing);

 private:
  mutable std::mutex m_mutex;
  std::unordered_map<std::string, std::shared_ptr<const Listing>> m_kept;
  std::size_t m_bytes = 0;
  std::size_t m_budget;
};

}  // namespace velloran
