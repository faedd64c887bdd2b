#include "worklist/file_search.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>

#include "platform/codepage.h"
#include "platform/fs/fs.h"
#include "platform/pump.h"
#include "worklist/read_ahead.h"

namespace velloran {

namespace {

inline bool IsTrimmed(unsigned char c) { return c <= 32; }

constexpr std::int64_t kFileSet = 0x20BF;
constexpr std::int64_t kTicksPerDay = 864'000'000'000LL;
// Days from 1601-01-01 (FILETIME zero) to 1899-12-30 (TDateTime zero).
constexpr std::int64_t kFileTimeDateTimeDays = 109'205;
// Without read-ahead, the folders nearest the one being read keep their descriptors (their
// subdirectories are opened relative to them); the ones further up give theirs back and are
// reached again through the safe component walk, so a chain of any depth needs no more of them.
constexpr std::size_t kOpenDepth = 48;
// One entry costs well under a microsecond, one turn of the window's event loop several: the
// search lets the loop run at its first entry and then at most this often.
constexpr auto kPumpInterval = std::chrono::milliseconds(5);
// Listings of the first walk kept for the walks of the later type pieces.
constexpr std::size_t kKeptBytes = 64u << 20;

// The whole day of a local FILETIME as a TDateTime day number (floor division: the integer part
// of a TDateTime before 1899-12-30 still names its day).
std::int64_t LocalDay(FILETIME utc) {
  FILETIME local = 0;
  FileTimeToLocalFileTime(utc, &local);
  const auto ticks = static_cast<std::int64_t>(local);
  std::int64_t day = ticks / kTicksPerDay;
  if (ticks % kTicksPerDay < 0) --day;
  return day - kFileTimeDateTimeDays;
}

// A folder descriptor owned by a frame of the walk.
struct FolderFd {
  FolderFd() = default;
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  ~FolderFd() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fd = -1;
};

// One folder of the walk: what SearchDir(relPath) keeps while its subdirectories are searched.
struct Frame {
  std::string relPath;  // code page, below the root
  std::shared_ptr<const Listing> listing;
  FolderFd fd;  // without read-ahead: open while its children are opened through it (near the top)
  FolderReadAhead::NodePtr node;  // the folder's place in the read-ahead (read ahead)
  std::vector<std::uint32_t> subdirs;  // the listing's entries to descend into
  std::size_t next = 0;
  bool descend = false;
};

// The fields of one listed entry, as DirReader gives them; what the listing lacks (a filter turned
// on after the folder was read ahead) is read from the entry now.
class ListedFields {
 public:
  ListedFields(const Listing& listing, const ListedEntry& entry, DirReader& lazy, const Listing*& lazyFor)
      : m_l(listing), m_e(entry), m_lazy(lazy), m_lazyFor(lazyFor) {}
  std::int64_t Size() { return Has(ListedEntry::kHasStat) ? m_e.size : Lazy().Size(); }
  FILETIME LastWriteTime() { return Has(ListedEntry::kHasStat) ? m_e.lastWrite : Lazy().LastWriteTime(); }
  FILETIME LastAccessTime() { return Has(ListedEntry::kHasStat) ? m_e.lastAccess : Lazy().LastAccessTime(); }
  FILETIME CreationTime() { return Has(ListedEntry::kHasCreate) ? m_e.creation : Lazy().CreationTime(); }
  std::int64_t Attributes(bool modeReadOnly) {
    return Has(ListedEntry::kHasAttr) && !modeReadOnly ? m_e.attr : Lazy().Attributes(modeReadOnly);
  }

 private:
  bool Has(std::uint8_t flag) const { return (m_e.flags & flag) != 0; }
  DirReader& Lazy() {
    if (m_lazyFor != &m_l) {
      m_lazyFor = &m_l;
      if (m_l.followLast)
        m_lazy.OpenRoot(m_l.path);
      else
        m_lazy.OpenPath(m_l.path, m_l.ntfsMounts);
    }
    if (m_selected != &m_e) {
      m_selected = &m_e;
      m_lazy.Select(m_l.NativeName(m_e), m_e.nameLength, m_e.kind);
    }
    return m_lazy;
  }
  const Listing& m_l;
  const ListedEntry& m_e;
  DirReader& m_lazy;
  const Listing*& m_lazyFor;
  const ListedEntry* m_selected = nullptr;
};

class Search {
 public:
  explicit Search(SearchHost& host) : m_host(host), m_files(host.Files()), m_dirs(host.Dirs()) {}

  void SetExtents(int files, int dirs) {
    m_filesExtent = files;
    m_dirsExtent = dirs;
  }
  bool Stopped() { return m_abort || m_host.StopSearch(); }
  const std::string& AbortMessage() const { return m_message; }

  // One walk below a root for one type piece, which is the only piece `wants` lists for; with
  // `ahead`, its workers read the folders ahead.
  void SearchRoot(const std::string& curRoot, FolderReadAhead* ahead,
                  ListingWants& wants) {
    m_ahead = ahead;
    m_walkWants = &wants;
    m_root = TrimText(curRoot);
    const auto nativeRoot = NativePath(m_root);

    std::vector<std::unique_ptr<Frame>> stack;
    auto root = std::make_unique<Frame>();
    if (nativeRoot && m_ahead) root->node = m_ahead->BeginWalk(*nativeRoot);
    struct EndWalk {
      FolderReadAhead* ahead;
      ~EndWalk() {
        if (ahead) ahead->EndWalk();
      }
    } endWalk{root->node ? m_ahead : nullptr};
    EnterFolder(*root, nullptr, nativeRoot ? &*nativeRoot : nullptr);
    stack.push_back(std::move(root));

    while (!stack.empty()) {
      Frame& top = *stack.back();
      if (top.descend && top.next < top.subdirs.size() && !Stopped()) {
        Pump();
        const ListedEntry& sub = top.listing->entries[top.subdirs[top.next]];
        auto child = std::make_unique<Frame>();
        const std::string name = top.listing->CpName(sub);
        child->relPath = top.relPath.empty() ? name : top.relPath + "/" + name;
        if (top.node) child->node = m_ahead->Child(top.node, top.next);
        // Without read-ahead the folders far above the one being read give up their descriptors,
        // so a chain of any depth needs no more of them.
        if (!top.node && stack.size() >= kOpenDepth) stack[stack.size() - kOpenDepth]->fd.Close();
        EnterFolder(*child, &top, nullptr, &sub);
        stack.push_back(std::move(child));
        continue;
      }
      // End of this folder: the counters, then (in the parent) the folder itself, after all of
      // its own subdirectories.
      ShowCounts();
      if (top.node) m_ahead->Leave(top.node);
      const std::string relPath = std::move(top.relPath);
      stack.pop_back();
      if (stack.empty()) break;
      ++stack.back()->next;
      AppendDir(m_root + "/" + relPath);
    }
  }

 private:
  // A folder's settings, its file pass, and the subdirectories to descend into (gathered in the
  // same sweep over the folder, so each folder is read once). Without read-ahead the folder is
  // listed here: a root by its path, any other one through its parent's descriptor (or, far
  // below the top, through the safe component walk).
  void EnterFolder(Frame& frame, Frame* parent, const std::string* nativeRoot, const ListedEntry* sub = nullptr) {
    const FolderSettings settings = m_host.ReadFolderSettings();
    const auto minBound = ParseSizeBound(settings.minText);
    const auto maxBound = ParseSizeBound(settings.maxText);
    m_boundsValid = minBound && maxBound;
    m_min = minBound.value_or(0);
    m_max = maxBound.value_or(0);
    m_badBound = !minBound ? settings.minText : settings.maxText;
    m_dateKind = settings.dateKind;
    m_firstDay = static_cast<std::int64_t>(std::trunc(settings.dtMin));
    m_lastDay = static_cast<std::int64_t>(std::trunc(settings.dtMax));
    m_walkWants->creation.store(m_dateKind == 1, std::memory_order_relaxed);
    if (!m_boundsValid && m_host.SizeFilterChecked()) {
      Abort();
      return;
    }

    const std::string prefix = frame.relPath.empty() ? m_root + "/" : m_root + "/" + frame.relPath + "/";
    if (frame.node) {
      frame.listing = m_ahead->Take(frame.node, [this] {
        ProcessMessages();
        return Stopped();
      });
    } else if (nativeRoot) {
      frame.listing = ListFolder(*m_walkWants, *nativeRoot, -1, 0, true, true, nullptr, &frame.fd.fd);
    } else if (parent && parent->listing && sub) {
      const Listing& above = *parent->listing;
      std::string path;
      path.reserve(above.path.size() + 1 + sub->nameLength);
      path = above.path;
      path += '/';
      const std::size_t nameAt = path.size();
      path.append(above.NativeName(*sub), sub->nameLength);
      frame.listing = ListFolder(*m_walkWants, path, parent->fd.fd, nameAt, false, above.ntfsMounts, nullptr, &frame.fd.fd);
    }
    if (frame.listing) SweepListing(frame, *frame.listing, prefix);
    // ckSub is read once the folder's files are done, just before its subdirectories.
    frame.descend = !Stopped() && m_host.SubfoldersChecked();
    m_walkWants->descend.store(frame.descend, std::memory_order_relaxed);
    if (!frame.descend) frame.fd.Close();
  }

  // The same sweep over a folder read ahead: every entry is still visited in the listing's order,
  // with the stop flag and the pump before each.
  void SweepListing(Frame& frame, const Listing& listing, const std::string& prefix) {
    // The bit of this walk's piece: the first in a listing made for this walk, its place among the
    // first walk's pieces in a kept one.
    std::uint32_t bit = 1;
    if (listing.pieceTexts && listing.pieceTexts != m_walkWants->pieceTexts) {
      const auto& texts = *listing.pieceTexts;
      const auto at = std::find(texts.begin(), texts.end(), m_walkWants->pieceTexts->front());
      bit = at == texts.end() ? 0 : std::uint32_t{1} << (at - texts.begin());
    }
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
      const ListedEntry& e = listing.entries[i];
      // A stop pressed while the window's messages ran ends the folder before this entry.
      Pump();
      if (Stopped()) break;
      if (e.kind == EntryKind::Directory) {
        if (e.flags & ListedEntry::kEnter) frame.subdirs.push_back(static_cast<std::uint32_t>(i));
        continue;
      }
      if (e.kind != EntryKind::File || !(e.flags & ListedEntry::kHasName)) continue;
      if (!(e.pieces & bit)) continue;
      ListedFields fields(listing, e, m_lazy, m_lazyFor);
      if (Passes(fields)) Append(prefix, listing.cpNames.data() + e.cpAt, e.cpLength);
    }
    m_lazyFor = nullptr;
    m_lazy.Close();
  }

  // The filters are all conditions on one entry; the cheap ones go first so that the attribute
  // word is read only for files that pass them.
  template <class Fields>
  bool Passes(Fields& f) {
    const bool sizeFilter = m_host.SizeFilterChecked();
    const bool dateFilter = m_host.DateFilterChecked();
    m_walkWants->stat.store(sizeFilter || dateFilter, std::memory_order_relaxed);
    if (sizeFilter) {
      if (!m_boundsValid) {
        Abort();
        return false;
      }
      const std::int64_t size = f.Size();
      if (size < 0 || size < m_min || size > m_max) return false;
    }
    if (dateFilter) {
      FILETIME t;
      switch (m_dateKind) {
        case 1: t = f.CreationTime(); break;
        case 2: t = f.LastAccessTime(); break;
        default: t = f.LastWriteTime(); break;  // also for a typed kind that is no item
      }
      if (f.Size() < 0) return false;
      const std::int64_t day = LocalDay(t);
      if (day < m_firstDay || day > m_lastDay) return false;
    }
    // The file's own word, wherever the volume can store one (NTFS, and every volume with user
    // xattrs: a file that a Windows client made temporary on a share carries its word in a
    // folder that carries none).
    const std::int64_t attr = f.Attributes(false);
    return attr >= 0 && (attr & 0x10) == 0 && (attr & ~kFileSet) == 0;
  }

  void Append(const std::string& prefix, const char* name, std::size_t length) {
    m_entry.assign(prefix);
    m_entry.append(name, length);
    m_files.Append(m_entry);
    const int w = m_host.TextWidth(SearchList::Files, m_entry);
    if (w > m_filesExtent) {
      m_filesExtent = w;
      m_host.SetHorizontalExtent(SearchList::Files, w);
    }
  }

  void AppendDir(const std::string& text) {
    m_dirs.Append(text);
    const int w = m_host.TextWidth(SearchList::Dirs, text);
    if (w > m_dirsExtent) {
      m_dirsExtent = w;
      m_host.SetHorizontalExtent(SearchList::Dirs, w);
    }
  }

  void Pump() {
    if ((m_entries++ & 15) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (m_pumped && now - m_lastPump < kPumpInterval) return;
    m_pumped = true;
    m_lastPump = now;
    ProcessMessages();
  }

  void ShowCounts() {
    m_host.ShowFileCount(m_files.Count());
    m_host.ShowDirCount(m_dirs.Count());
  }

  void Abort() {
    if (m_abort) return;
    m_abort = true;
    m_message = "'" + m_badBound + "' " + CpText("不是有效的整数");
  }

  SearchHost& m_host;
  EntryList& m_files;
  EntryList& m_dirs;
  FolderReadAhead* m_ahead = nullptr;
  ListingWants* m_walkWants = nullptr;
  std::string m_root;
  std::string m_entry;
  int m_filesExtent = 0, m_dirsExtent = 0;
  // Settings of the folder being read.
  bool m_boundsValid = false;
  std::int64_t m_min = 0, m_max = 0;
  std::string m_badBound;
  int m_dateKind = 0;
  std::int64_t m_firstDay = 0, m_lastDay = 0;
  bool m_abort = false;
  std::string m_message;
  std::uint32_t m_entries = 0;
  bool m_pumped = false;
  std::chrono::steady_clock::time_point m_lastPump;
  // Reads what a listing lacks, in the folder being swept.
  DirReader m_lazy;
  const Listing* m_lazyFor = nullptr;
};

}  // namespace

std::string TrimText(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && IsTrimmed(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && IsTrimmed(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

std::optional<std::vector<std::string>> SplitText(const std::string& text, const std::string& separator) {
  if (text.empty() || separator.empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::string rest = TrimText(text);
  for (std::size_t at; (at = FindText(rest, separator, 0, false)) != std::string::npos;) {
    std::string piece = TrimText(rest.substr(0, at));
    if (!piece.empty()) parts.push_back(std::move(piece));
    rest = TrimText(rest.substr(at + separator.size()));
  }
  if (!rest.empty()) parts.push_back(std::move(rest));
  return parts;
}

std::optional<int> ParseSizeBound(const std::string& text) {
  const std::string t = TrimText(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  std::int64_t value = 0;
  bool digits = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    digits = true;
    value = value * 10 + (t[i] - '0');
    if (value > std::int64_t{INT_MAX} + 1) return std::nullopt;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) digits = true;
  }
  if (!digits || i != t.size()) return std::nullopt;
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return std::nullopt;
  return static_cast<int>(value);
}

void RunSearch(SearchHost& host) { RunSearch(host, SearchOptions{}); }

void RunSearch(SearchHost& host, const SearchOptions& options) {
  const std::string types = TrimText(host.FileTypeText());
  if (types.empty()) {
    host.ShowMessage(CpText("文件类型为空,请设置好后再试！"));
    return;
  }
  const std::string folders = TrimText(host.FolderText());
  if (folders.empty()) {
    host.ShowMessage(CpText("请先选择查找文的目录后再试！"));
    return;
  }
  host.SetSearching(true);
  host.SetStopSearch(false);

  // The type pieces are cut at every ";" and not trimmed; an empty piece searches nothing.
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t semi = types.find(';', start);
    pieces.push_back(types.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  std::size_t firstPiece = 0;
  while (firstPiece < pieces.size() && pieces[firstPiece].empty()) ++firstPiece;
  const int workers = options.readAheadWorkers < 0 ? DefaultReadAheadWorkers() : options.readAheadWorkers;
  // First guesses of what the folders will need; the search corrects them as it reads the controls,
  // and each walk starts from what the last one learnt.
  bool stat = host.SizeFilterChecked() || host.DateFilterChecked();
  bool descend = host.SubfoldersChecked();
  bool creation = false;
  std::shared_ptr<ListingWants> wants;
  std::unique_ptr<FolderReadAhead> ahead;
  // The first walk's listings, for the walks of the later pieces (read ahead only).
  std::shared_ptr<KeptListings> kept;
  if (workers > 0 && std::count_if(pieces.begin(), pieces.end(), [](const std::string& p) { return !p.empty(); }) > 1)
    kept = std::make_shared<KeptListings>(kKeptBytes);
  Search search(host);
  search.SetExtents(host.ListWidth(SearchList::Files), host.ListWidth(SearchList::Dirs));
  const std::vector<std::string> roots = SplitText(folders, ";").value_or(std::vector<std::string>());
  host.Files().Clear();
  host.Dirs().Clear();

  auto endWalk = [&] {
    // The workers are told to stop and end on their own; nothing waits for them here.
    ahead.reset();
    if (wants) {
      stat = wants->stat.load(std::memory_order_relaxed);
      descend = wants->descend.load(std::memory_order_relaxed);
      creation = wants->creation.load(std::memory_order_relaxed);
    }
    wants.reset();
  };
  auto finish = [&] {
    endWalk();
    host.ShowFileCount(host.Files().Count());
    host.ShowDirCount(host.Dirs().Count());
    host.SetSearching(false);
  };
  try {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      for (const std::string& root : roots) {
        if (search.Stopped()) break;
        if (pieces[i].empty()) continue;
        // Every walk lists for its own piece (bit 0 of the listing), with workers of its own. The
        // first walk over the roots also reads the entries the later pieces will match, so that
        // on a cold disk those walks find them in memory.
        wants = std::make_shared<ListingWants>();
        wants->pieces.emplace_back(pieces[i]);
        if (i == firstPiece)
          for (const std::string& later : pieces)
            if (!later.empty() && later != pieces[i] && wants->pieces.size() < kMaskedPieces)
              wants->pieces.emplace_back(later);
        wants->stat = stat;
        wants->descend = descend;
        wants->creation = creation;
        wants->pieceTexts = [&] {
          auto texts = std::make_shared<std::vector<std::string>>();
          for (const NamePattern& p : wants->pieces) texts->push_back(p.Text());
          return texts;
        }();
        if (workers > 0) ahead = std::make_unique<FolderReadAhead>(wants, workers, kept, i == firstPiece);
        search.SearchRoot(root, ahead.get(), *wants);
        endWalk();
      }
    }
  } catch (...) {
    // Whatever went wrong (out of memory, a failing list), the window goes back to idle first.
    finish();
    throw;
  }
  finish();
  if (!search.AbortMessage().empty()) host.ShowMessage(search.AbortMessage());
}

}  // namespace velloran
