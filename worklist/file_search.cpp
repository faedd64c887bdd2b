#include "worklist/file_search.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>

#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/pump.h"

namespace velloran {

namespace {

inline bool IsTrimmed(unsigned char c) { return c <= 32; }

constexpr std::int64_t kFileSet = 0x20BF;
constexpr std::int64_t kDirectorySet = 0x2016;
constexpr std::int64_t kTicksPerDay = 864'000'000'000LL;
// Days from 1601-01-01 (FILETIME zero) to 1899-12-30 (TDateTime zero).
constexpr std::int64_t kFileTimeDateTimeDays = 109'205;
// Subdirectory readers stay open (for openat of their children) down to this depth; deeper
// folders are opened by their full path, so a chain of any depth needs no more descriptors.
constexpr std::size_t kOpenDepth = 48;
// One entry costs well under a microsecond, one turn of the window's event loop several: the
// search lets the loop run at its first entry and then at most this often.
constexpr auto kPumpInterval = std::chrono::milliseconds(5);

// True when the file system names are UTF-8, so that a suffix pattern can be tested on them
// before any conversion.
bool FsNamesAreUtf8() {
  static const bool utf8 = [] {
    const auto cp = CodePageFromUtf8("\xe4\xb8\xad");
    return cp && FsNameFromCodePage(*cp) == std::string("\xe4\xb8\xad");
  }();
  return utf8;
}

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

struct Subdir {
  std::string nativeName;
  std::string name;
  bool storedWord;  // the folder carries an attribute word of its own
};

// One folder of the walk: what SearchDir(relPath) keeps while its subdirectories are searched.
struct Frame {
  std::string relPath;     // code page, below the root
  std::string nativePath;  // the folder's native path
  DirReader reader;        // open while children are opened through it (shallow folders only)
  std::vector<Subdir> subdirs;
  std::size_t next = 0;
  bool descend = false;
  bool fileWords = false;  // read the attribute words of files here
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

  void SearchRoot(const std::string& curRoot, const std::string& curPattern) {
    m_pattern = std::make_unique<NamePattern>(curPattern);
    m_nativeTest = m_pattern->NativeTestable() && FsNamesAreUtf8();
    m_root = TrimText(curRoot);
    const auto nativeRoot = NativePath(m_root);

    std::vector<std::unique_ptr<Frame>> stack;
    auto root = std::make_unique<Frame>();
    if (nativeRoot) {
      root->nativePath = *nativeRoot;
      root->reader.Open(root->nativePath);
      root->fileWords = root->reader.SelfHasStoredAttributes();
    }
    EnterFolder(*root);
    stack.push_back(std::move(root));

    while (!stack.empty()) {
      Frame& top = *stack.back();
      if (top.descend && top.next < top.subdirs.size() && !Stopped()) {
        Pump();
        const Subdir& sub = top.subdirs[top.next];
        auto child = std::make_unique<Frame>();
        child->relPath = top.relPath.empty() ? sub.name : top.relPath + "/" + sub.name;
        child->nativePath = top.nativePath + "/" + sub.nativeName;
        // A folder whose path is longer than the system allows cannot be used by anything later,
        // so it is treated like an unreadable one: listed, not searched.
        if (child->nativePath.size() < PATH_MAX) {
          if (top.reader.IsOpen())
            child->reader.OpenChild(top.reader, sub.nativeName);
          else
            child->reader.Open(child->nativePath, true, &top.reader);
          child->fileWords = sub.storedWord || child->reader.OnNtfs();
        }
        if (stack.size() >= kOpenDepth) top.reader.Close();
        EnterFolder(*child);
        stack.push_back(std::move(child));
        continue;
      }
      // End of this folder: the counters, then (in the parent) the folder itself, after all of
      // its own subdirectories.
      ShowCounts();
      const std::string relPath = std::move(top.relPath);
      stack.pop_back();
      if (stack.empty()) break;
      ++stack.back()->next;
      AppendDir(m_root + "/" + relPath);
    }
  }

 private:
  // A folder's settings, its file pass, and the subdirectories to descend into (gathered in the
  // same sweep over the folder, so each folder is read once).
  void EnterFolder(Frame& frame) {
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
    if (!m_boundsValid && m_host.SizeFilterChecked()) {
      Abort();
      return;
    }

    const std::string prefix = frame.relPath.empty() ? m_root + "/" : m_root + "/" + frame.relPath + "/";
    DirReader& r = frame.reader;
    if (r.IsOpen()) {
      while (!Stopped() && r.Next()) {
        Pump();
        const EntryKind kind = r.Kind();
        if (kind == EntryKind::Directory) {
          NoteSubdir(frame, r);
          continue;
        }
        if (kind == EntryKind::File) TakeFile(r, prefix, frame.fileWords);
      }
    }
    // ckSub is read once the folder's files are done, just before its subdirectories.
    frame.descend = !Stopped() && m_host.SubfoldersChecked();
  }

  void NoteSubdir(Frame& frame, DirReader& r) {
    const char* n = r.NativeName();
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) return;
    const std::int64_t attr = r.Attributes(false);
    // Read-only, archive, compressed, encrypted and reparse-point directories are passed over.
    if (attr < 0 || (attr & ~kDirectorySet) != 0) return;
    auto name = r.Name();
    if (!name) return;
    frame.subdirs.push_back({std::string(n, r.NativeNameLength()), std::move(*name), r.EntryHasStoredAttributes()});
  }

  void TakeFile(DirReader& r, const std::string& prefix, bool readWord) {
    std::optional<std::string> name;
    if (m_nativeTest) {
      if (!m_pattern->MatchesNative(r.NativeName(), r.NativeNameLength())) return;
      name = r.Name();
      if (!name) return;
    } else {
      name = r.Name();
      if (!name || !m_pattern->Matches(*name)) return;
    }
    // The filters are all conditions on one entry; the cheap ones go first so that the attribute
    // word is read only for files that pass them.
    if (m_host.SizeFilterChecked()) {
      if (!m_boundsValid) {
        Abort();
        return;
      }
      const std::int64_t size = r.Size();
      if (size < 0 || size < m_min || size > m_max) return;
    }
    if (m_host.DateFilterChecked()) {
      FILETIME t;
      switch (m_dateKind) {
        case 1: t = r.CreationTime(); break;
        case 2: t = r.LastAccessTime(); break;
        default: t = r.LastWriteTime(); break;  // also for a typed kind that is no item
      }
      if (r.Size() < 0) return;
      const std::int64_t day = LocalDay(t);
      if (day < m_firstDay || day > m_lastDay) return;
    }
    // Without a stored word a regular file's word is archive, read-only or hidden: all in the set.
    if (readWord) {
      const std::int64_t attr = r.Attributes(false);
      if (attr < 0 || (attr & 0x10) != 0 || (attr & ~kFileSet) != 0) return;
    }
    m_entry.assign(prefix);
    m_entry += *name;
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
  std::unique_ptr<NamePattern> m_pattern;
  bool m_nativeTest = false;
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

void RunSearch(SearchHost& host) {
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
  Search search(host);
  search.SetExtents(host.ListWidth(SearchList::Files), host.ListWidth(SearchList::Dirs));
  const std::vector<std::string> roots = SplitText(folders, ";").value_or(std::vector<std::string>());
  host.Files().Clear();
  host.Dirs().Clear();

  auto finish = [&] {
    host.ShowFileCount(host.Files().Count());
    host.ShowDirCount(host.Dirs().Count());
    host.SetSearching(false);
  };
  try {
    // The type pieces are cut at every ";" and not trimmed; an empty piece searches nothing.
    std::size_t start = 0;
    for (;;) {
      const std::size_t semi = types.find(';', start);
      const std::string piece = types.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
      for (const std::string& root : roots) {
        if (search.Stopped()) break;
        if (!piece.empty()) search.SearchRoot(root, piece);
      }
      if (semi == std::string::npos) break;
      start = semi + 1;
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
