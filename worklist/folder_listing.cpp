/*
 * Reads one folder into a snapshot and later decides whether that snapshot can stand in for
 * reading the folder again. ListFolder stamps the folder's identity and time first, then reads the
 * entries, storing names as offsets into two shared buffers, and sorts them last. StillCurrent and
 * StillCurrentAt compare that stamp with the disk. RefreshListing and CompleteListing fill in
 * fields on a copy, because a kept listing may be in use by several threads at once. KeptListings
 * holds the snapshots by path under a mutex.
 */
#include "worklist/folder_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <string_view>

#include "platform/codepage.h"

namespace velloran {

namespace {

// A folder whose modification time is younger than this when it is read (the file system's clock
// ticks coarsely) is read again when the search reaches it.
constexpr std::int64_t kSettledNanos = 100'000'000;
// A folder whose time is at least this old when it is read keeps its time until its entries change
// on every volume (FAT keeps folder times in steps of two seconds), so an unchanged time shows
// unchanged names.
constexpr std::int64_t kNamesSettledNanos = 3'000'000'000;

// The tests run left to right and stop at the terminator, so a one-character name is not read past
// its end. "." and ".." pass; ".a" and "..x" do not.
bool IsDots(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// Returns an offset rather than a pointer, since a later append may move the buffer. The
// terminator is stored but not counted in the entry's length: "ab" put in an empty buffer lands at
// 0, and the next name at 3.
std::uint32_t Append(std::string& buffer, const char* text, std::size_t length) {
  const auto at = static_cast<std::uint32_t>(buffer.size());
  buffer.append(text, length);
  buffer.push_back(0);
  return at;
}

// Opens a folder as ListFolder does; ntfsMounts is updated for a root.
void OpenFolder(DirReader& r, const std::string& path, int parentFd, std::size_t nameAt, bool root, bool& ntfsMounts) {
  // For a root the mount table's answer is written back to the caller; a subfolder uses the value
  // handed in. With path "/a/b" and nameAt 3, "b" is opened relative to parentFd, with "/a" as its
  // parent's path.
  if (root) {
    r.OpenRoot(path);
    ntfsMounts = r.NtfsMounts();
  } else if (path.size() < PATH_MAX) {
    // A folder whose path is longer than the system allows cannot be used by anything later, so it
    // is treated like an unreadable one.
    if (parentFd >= 0 && nameAt > 0 && nameAt <= path.size())
      r.OpenChildAt(parentFd, path.substr(0, nameAt - 1), path.substr(nameAt), ntfsMounts);
    else
      r.OpenPath(path, ntfsMounts);
  }
}

// The fields the size and date filters need, read from the entry the reader is on.
void ReadFilters(DirReader& r, bool stat, bool creation, ListedEntry& e) {
  // The flags record that a read was tried, not that it succeeded: a failed stat leaves size at -1
  // with kHasStat set, so CompleteListing does not ask for it again.
  if (stat) {
    e.size = r.Size();
    e.lastWrite = r.LastWriteTime();
    e.lastAccess = r.LastAccessTime();
    e.flags |= ListedEntry::kHasStat;
  }
  if (creation) {
    e.creation = r.CreationTime();
    e.flags |= ListedEntry::kHasCreate;
  }
}

// The attribute word of the entry the reader is on, kept in e.
std::int64_t ReadAttr(DirReader& r, ListedEntry& e) {
  // The full 64-bit value is returned so that callers can test for a negative result before
  // looking at the bits.
  const std::int64_t attr = r.Attributes(false);
  e.attr = static_cast<std::int32_t>(attr);
  e.flags |= ListedEntry::kHasAttr;
  return attr;
}

// A matching file's own fields: its word and what the filters need.
void ReadFileFields(DirReader& r, bool stat, bool creation, ListedEntry& e) {
  (void)ReadAttr(r, e);
  ReadFilters(r, stat, creation, e);
}

}  // namespace

bool FsNamesAreUtf8() {
  // Worked out once, on the first call, and safely so when several workers arrive together. A
  // non-ASCII sample must survive the trip to the code page and back; if it does not, patterns are
  // tested on converted names instead.
  static const bool utf8 = [] {
    const auto cp = CodePageFromUtf8("\xe4\xb8\xad");
    return cp && FsNameFromCodePage(*cp) == std::string("\xe4\xb8\xad");
  }();
  return utf8;
}

std::shared_ptr<Listing> ListFolder(const ListingWants& wants, const std::string& path, int parentFd,
                                    std::size_t nameAt, bool root, bool ntfsMounts,
                                    const std::atomic<bool>* cancel, int* fdOut) {
  auto listing = std::make_shared<Listing>();
  listing->path = path;
  listing->followLast = root;
  // Taken before the folder is opened, so a slow read makes the listing look older, never younger,
  // than its contents.
  listing->readAt = std::chrono::steady_clock::now();
  listing->pieceTexts = wants.pieceTexts;
  DirReader r;
  OpenFolder(r, path, parentFd, nameAt, root, ntfsMounts);
  listing->ntfsMounts = ntfsMounts;
  // A folder that cannot be opened still yields a listing, with no entries and opened false. Null
  // is kept for a cancelled read.
  listing->opened = r.IsOpen();
  struct stat st {};
  // The stamp must come before the entries are read: a change during the loop then moves the
  // folder's time past the stored one and StillCurrent notices. Taken afterwards, it would hide
  // that change.
  if (listing->opened && fstat(r.Fd(), &st) == 0) {
    listing->dev = st.st_dev;
    listing->ino = st.st_ino;
    listing->mtime = st.st_mtim;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // The nanosecond part may be negative and borrows from the seconds: 10.2 s against 9.9 s gives
    // 1,000,000,000 - 700,000,000, or 0.3 s, which is neither recent nor settled. A time in the
    // future gives a negative age and counts as recent.
    const std::int64_t age = (now.tv_sec - st.st_mtim.tv_sec) * 1'000'000'000LL + (now.tv_nsec - st.st_mtim.tv_nsec);
    listing->recent = age < kSettledNanos;
    listing->namesSettled = age >= kNamesSettledNanos;
  }
  const bool utf8 = FsNamesAreUtf8();
  const std::size_t pieces = wants.pieces.size();
  const bool keepAllNames = pieces > kMaskedPieces;
  // The live hints are read once, so one listing does not mix entries read under different filter
  // settings.
  const bool stat = wants.stat.load(std::memory_order_relaxed);
  const bool creation = wants.creation.load(std::memory_order_relaxed);
  bool anyEnter = false;
  while (r.IsOpen() && r.Next()) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return nullptr;
    ListedEntry e;
    e.kind = r.Kind();
    const char* native = r.NativeName();
    const std::size_t length = r.NativeNameLength();
    if (e.kind == EntryKind::Directory && !IsDots(native)) {
      const std::int64_t attr = ReadAttr(r, e);
      // A single bit outside the set bars the folder: 0x10 passes, while 0x410 leaves 0x400 and is
      // refused. An unread word is negative and is refused too.
      if (attr >= 0 && (attr & ~kDirectorySet) == 0) {
        if (auto name = r.Name()) {
          e.nameAt = Append(listing->names, native, length);
          e.nameLength = static_cast<std::uint16_t>(length);
          e.cpAt = Append(listing->cpNames, name->data(), name->size());
          e.cpLength = static_cast<std::uint16_t>(name->size());
          e.flags |= ListedEntry::kEnter | ListedEntry::kHasName | ListedEntry::kNativeName;
          anyEnter = true;
        }
      }
    } else if (e.kind == EntryKind::File) {
      std::optional<std::string> name;
      // Kept apart from name because a failed conversion also leaves name empty; without it, each
      // further pattern would try the conversion again.
      bool converted = false;
      auto cp = [&]() -> const std::optional<std::string>& {
        if (!converted) name = r.Name();
        converted = true;
        return name;
      };
      bool any = false;
      for (std::size_t p = 0; p < pieces; ++p) {
        const NamePattern& piece = wants.pieces[p];
        const bool match = piece.NativeTestable() && utf8 ? piece.MatchesNative(native, length)
                                                          : cp() && piece.Matches(*cp());
        if (!match) continue;
        any = true;
        // Matches at pieces 0 and 2 give 1 | 4 = 5. From piece 32 on there is no bit to set, so
        // one match there ends the loop.
        if (p < kMaskedPieces) e.pieces |= std::uint32_t{1} << p;
        else break;
      }
      if (any || keepAllNames) {
        e.nameAt = Append(listing->names, native, length);
        e.nameLength = static_cast<std::uint16_t>(length);
        e.flags |= ListedEntry::kNativeName;
        if (cp()) {
          e.cpAt = Append(listing->cpNames, cp()->data(), cp()->size());
          e.cpLength = static_cast<std::uint16_t>(cp()->size());
          e.flags |= ListedEntry::kHasName;
        }
      }
      // The fields only for this walk's own piece (bit 0): a later walk reads those of its own
      // files when it takes the listing.
      if ((e.pieces & 1u) && (e.flags & ListedEntry::kHasName)) ReadFileFields(r, stat, creation, e);
    }
    // Only what the search can use is kept: subdirectories to enter and files that may match.
    if ((e.flags & ListedEntry::kEnter) ||
        (e.kind == EntryKind::File && (e.flags & ListedEntry::kHasName) && (e.pieces != 0 || keepAllNames)))
      listing->entries.push_back(e);
  }
  // Taken after the last Append, as an append could move the buffer. Sorting moves the entries but
  // not the text, so their offsets stay right. std::sort may reorder equal elements, hence the
  // byte comparison on a tie: "A" goes before "a".
  const char* names = listing->names.data();
  std::sort(listing->entries.begin(), listing->entries.end(), [names](const ListedEntry& a, const ListedEntry& b) {
    const char* x = names + a.nameAt;
    const char* y = names + b.nameAt;
    const int order = NtfsNameCompare(x, a.nameLength, y, b.nameLength);
    if (order != 0) return order < 0;
    // Names that differ in case only (on a case-sensitive volume): a fixed order all the same.
    return std::string_view(x, a.nameLength) < std::string_view(y, b.nameLength);
  });
  // Bytes() counts capacity, so spare room left here would be charged to the read-ahead and
  // keeping budgets.
  listing->entries.shrink_to_fit();
  listing->names.shrink_to_fit();
  listing->cpNames.shrink_to_fit();
  // The caller now owns the descriptor and must close it. Without a subdirectory to enter, *fdOut
  // is left untouched, so callers set it to -1 beforehand.
  if (fdOut && anyEnter) *fdOut = r.TakeFd();
  return listing;
}

bool StillCurrent(const Listing& l, int parentFd, const char* name) {
  if (!l.opened || l.recent) return false;
  struct stat st {};
  if (parentFd >= 0) {
    // Without following links, a folder replaced by a link reports the link itself and fails the
    // S_ISDIR test below.
    if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  } else {
    DirReader r;
    if (!(l.followLast ? r.OpenRoot(l.path) : r.OpenPath(l.path, l.ntfsMounts)) || fstat(r.Fd(), &st) != 0)
      return false;
  }
  // Device and inode catch a replaced folder, the time catches added, removed or renamed entries.
  // Writing to a file inside moves none of these, so true says nothing about sizes or dates.
  return S_ISDIR(st.st_mode) && st.st_dev == l.dev && st.st_ino == l.ino && st.st_mtim.tv_sec == l.mtime.tv_sec &&
         st.st_mtim.tv_nsec == l.mtime.tv_nsec;
}

std::shared_ptr<Listing> RefreshListing(const Listing& old, const ListingWants& wants, std::uint32_t bit, int parentFd,
                                        std::size_t nameAt, bool root, int* fdOut) {
  if (!old.namesSettled) return nullptr;
  const auto readAt = std::chrono::steady_clock::now();
  bool ntfsMounts = old.ntfsMounts;
  DirReader r;
  OpenFolder(r, old.path, parentFd, nameAt, root, ntfsMounts);
  // Checked on the very descriptor the fields are then read through, so both concern the same
  // folder.
  if (!r.IsOpen() || !StillCurrentAt(old, r.Fd())) return nullptr;
  auto listing = std::make_shared<Listing>(old);
  listing->readAt = readAt;
  const bool stat = wants.stat.load(std::memory_order_relaxed);
  const bool creation = wants.creation.load(std::memory_order_relaxed);
  bool anyEnter = false;
  for (ListedEntry& e : listing->entries) {
    const bool dir = (e.flags & ListedEntry::kEnter) != 0;
    if (!dir && !(e.pieces & bit)) continue;
    // (An entry replaced under the same name moved the folder's time.)
    r.Select(listing->NativeName(e), e.nameLength, e.kind);
    const std::int64_t attr = ReadAttr(r, e);
    // The old values no longer count as read. ReadFilters sets a flag again just for what is
    // wanted now, so a filter switched off since leaves its flag clear.
    e.flags &= static_cast<std::uint8_t>(~(ListedEntry::kHasStat | ListedEntry::kHasCreate));
    if (dir) {
      // The entry stays in the list but loses kEnter, so the read-ahead makes no node for it.
      if (attr < 0 || (attr & ~kDirectorySet) != 0) e.flags &= static_cast<std::uint8_t>(~ListedEntry::kEnter);
      anyEnter |= (e.flags & ListedEntry::kEnter) != 0;
      continue;
    }
    ReadFilters(r, stat, creation, e);
  }
  if (fdOut && anyEnter) *fdOut = r.TakeFd();
  return listing;
}

std::shared_ptr<const Listing> CompleteListing(std::shared_ptr<const Listing> listing, const ListingWants& wants,
                                               std::uint32_t bit, int fd) {
  const bool stat = wants.stat.load(std::memory_order_relaxed);
  const bool creation = wants.creation.load(std::memory_order_relaxed);
  // With stat on and creation off this is 0x08 | 0x02 = 0x0A. An entry with flags 0x29 has 0x08 of
  // that but not 0x02, so it is read.
  const std::uint8_t needed = ListedEntry::kHasAttr | (stat ? ListedEntry::kHasStat : 0) |
                              (creation ? ListedEntry::kHasCreate : 0);
  auto lacks = [&](const ListedEntry& e) {
    return !(e.flags & ListedEntry::kEnter) && (e.pieces & bit) && (e.flags & ListedEntry::kHasName) &&
           (e.flags & needed) != needed;
  };
  if (fd < 0 || std::none_of(listing->entries.begin(), listing->entries.end(), lacks)) return listing;
  // The copy keeps the old readAt: filling in fields does not make the names any younger.
  auto copy = std::make_shared<Listing>(*listing);
  DirReader r;
  // The reader just borrows fd; TakeFd after the loop takes it back, so that the reader does not
  // close it on destruction.
  r.OpenFd(fd, copy->path, copy->ntfsMounts);
  for (ListedEntry& e : copy->entries) {
    if (!lacks(e)) continue;
    r.Select(copy->NativeName(e), e.nameLength, e.kind);
    ReadFileFields(r, stat, creation, e);
  }
  (void)r.TakeFd();
  return copy;
}

bool StillCurrentAt(const Listing& l, int fd) {
  struct stat st {};
  if (!l.opened || l.recent || fstat(fd, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_dev == l.dev && st.st_ino == l.ino && st.st_mtim.tv_sec == l.mtime.tv_sec &&
         st.st_mtim.tv_nsec == l.mtime.tv_nsec;
}

int OpenListedFolder(const std::string& path, int parentFd, std::size_t nameAt, bool root, bool ntfsMounts) {
  if (path.size() >= PATH_MAX) return -1;
  // O_NOFOLLOW and O_DIRECTORY make the open fail, giving -1, when the name has become a link or
  // something other than a folder.
  if (!root && parentFd >= 0 && nameAt > 0 && nameAt <= path.size())
    return openat(parentFd, path.c_str() + nameAt, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DirReader r;
  if (!(root ? r.OpenRoot(path) : r.OpenPath(path, ntfsMounts))) return -1;
  return r.TakeFd();
}

// The pointer is copied under the lock, so the listing stays alive for the caller even if Keep
// replaces it. Its age is not checked here; the caller does that.
std::shared_ptr<const Listing> KeptListings::Find(const std::string& path) const {
  std::lock_guard lock(m_mutex);
  const auto kept = m_kept.find(path);
  return kept == m_kept.end() ? nullptr : kept->second;
}

void KeptListings::Keep(std::shared_ptr<const Listing> listing) {
  const std::size_t bytes = listing->Bytes();
  std::lock_guard lock(m_mutex);
  // Nothing is evicted to make room. With a budget of 100 and 90 held, a listing of 20 is turned
  // away while a later one of 10 still fits.
  if (m_bytes + bytes > m_budget) return;
  // Copied out first, because the listing that owns the string is moved away in the next
  // statement.
  std::string path = listing->path;
  if (m_kept.insert_or_assign(std::move(path), std::move(listing)).second) m_bytes += bytes;
}

namespace {
std::atomic<std::int64_t> g_lifetimeMs{kListingLifetime.count()};
}  // namespace

std::chrono::milliseconds ListingLifetime() {
  return std::chrono::milliseconds(g_lifetimeMs.load(std::memory_order_relaxed));
}

// Multiplied before dividing, as whole milliseconds would lose the fraction: 1000 gives 750,
// leaving the search 250 ms to take the listing before Take finds it too old.
std::chrono::milliseconds KeptListingLifetime() { return ListingLifetime() * 3 / 4; }

void SetListingLifetimeForTests(std::chrono::milliseconds lifetime) { g_lifetimeMs = lifetime.count(); }

}  // namespace velloran
