#include "engine/run_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/codepage.h"
#include "platform/desktop/desktop_files.h"
#include "platform/desktop/user_dirs.h"
#include "platform/fs/fs.h"
#include "platform/fs/safe_path.h"

namespace velloran {

namespace {

// Layout. Header: magic, version, uid, start time, reserved, CRC of the 28 bytes before it.
// Record: kind, flags, payload length (u16), payload, zero padding to a multiple of 8, CRC-32 of all
// before it. Records are multiples of 8 bytes and never cross a 4 KiB boundary of the file (a pad
// record fills the rest of a page), so a write cut short by a kill ends on a record boundary.
constexpr char kMagic[8] = {'V', 'L', 'R', 'N', 'J', 'R', 'N', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kChunk = 4 << 20;
constexpr int kKeepRuns = 10;

// kKept: the user chose to keep the changes of a run that was cut off (it is not offered again).
enum Kind : std::uint8_t { kFolder = 1, kEntry = 2, kDone = 3, kEnd = 4, kUndone = 5, kPad = 6, kKept = 7 };

// Entry flags.
enum : std::uint8_t {
  kFlagRename = 1,
  kFlagAttributes = 2,
  kFlagPhoto = 4,
  kFlagTimes = 8,
  kFlagDirectory = 16,
  kFlagOtherFolder = 32,  // the new path is stored whole (its folder differs)
  kFlagXattrs = 64,       // the raw xattrs were captured
};

// Flags of a kDone record.
enum : std::uint8_t {
  kDoneRenamed = 1,
  kDoneFound = 2,
  // No change time was taken: a later change by someone else shows in the mode or the write time
  // (for an entry the run only renamed, whose undo only renames it back).
  kDoneByModeAndWrite = 4,
};

std::uint32_t Crc32(const unsigned char* data, std::size_t size) {
  static std::uint32_t table[256];
  static const bool ready = [] {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)ready;
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

class Writer {
 public:
  Writer() { out.reserve(256); }
  std::string out;
  void U8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
  void U16(std::uint16_t v) { for (int i = 0; i < 2; ++i) U8(static_cast<std::uint8_t>(v >> (8 * i))); }
  void U32(std::uint32_t v) { for (int i = 0; i < 4; ++i) U8(static_cast<std::uint8_t>(v >> (8 * i))); }
  void U64(std::uint64_t v) { for (int i = 0; i < 8; ++i) U8(static_cast<std::uint8_t>(v >> (8 * i))); }
  void Str(std::string_view s) {
    U16(static_cast<std::uint16_t>(std::min<std::size_t>(s.size(), 0xFFFF)));
    out.append(s.substr(0, std::min<std::size_t>(s.size(), 0xFFFF)));
  }
  void Time(const Timestamp& t) {
    U64(static_cast<std::uint64_t>(t.sec));
    U32(t.nsec);
  }
  void Raw(const RawValue& v) {
    U8(v.present);
    if (v.present) Str(v.bytes);
  }
};

// Bounds-checked reading: every read past the end sets failed and gives zeros.
class Reader {
 public:
  Reader(const unsigned char* p, std::size_t n) : m_p(p), m_n(n) {}
  bool failed = false;
  bool Need(std::size_t k) {
    if (failed || m_n - m_pos < k) {
      failed = true;
      return false;
    }
    return true;
  }
  std::uint8_t U8() { return Need(1) ? m_p[m_pos++] : 0; }
  std::uint16_t U16() {
    if (!Need(2)) return 0;
    const std::uint16_t v = static_cast<std::uint16_t>(m_p[m_pos] | (m_p[m_pos + 1] << 8));
    m_pos += 2;
    return v;
  }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    if (!Need(4)) return 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(m_p[m_pos++]) << (8 * i);
    return v;
  }
  std::uint64_t U64() {
    std::uint64_t v = 0;
    if (!Need(8)) return 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(m_p[m_pos++]) << (8 * i);
    return v;
  }
  std::string Str() {
    const std::uint16_t n = U16();
    if (!Need(n)) return {};
    std::string s(reinterpret_cast<const char*>(m_p + m_pos), n);
    m_pos += n;
    return s;
  }
  Timestamp Time() {
    Timestamp t;
    t.sec = static_cast<std::int64_t>(U64());
    t.nsec = U32();
    if (t.nsec >= 1000000000u) failed = true;
    return t;
  }
  RawValue Raw() {
    RawValue v;
    const std::uint8_t present = U8();
    if (present > 1) failed = true;
    v.present = present == 1;
    if (v.present) v.bytes = Str();
    return v;
  }
  bool AtEnd() const { return m_pos == m_n; }

 private:
  const unsigned char* m_p;
  std::size_t m_n;
  std::size_t m_pos = 0;
};

std::string_view FolderOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

std::string_view NameOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool JournalName(const char* name, unsigned long* number) {
  unsigned long n = 0;
  int used = 0;
  if (std::sscanf(name, "run-%lu.journal%n", &n, &used) != 1 || name[used] != '\0') return false;
  *number = n;
  return true;
}

// The journal folder, made private where missing, opened without following links and checked to
// be ours and private.
int OpenJournalFolder(bool create, std::string* error) {
  const std::string folder = JournalFolder();
  if (create && !desktop::CreateFolders(folder)) {
    *error = CpText("无法建立运行记录文件夹：") + folder;
    return -1;
  }
  const auto parent = ResolveParent(folder + "/");
  if (!parent) {
    *error = CpText("找不到运行记录文件夹：") + folder;
    return -1;
  }
  const int fd = openat(parent->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077)) {
    if (fd >= 0) close(fd);
    *error = CpText("运行记录文件夹不属于当前用户或不是私有的：") + folder;
    return -1;
  }
  return fd;
}

std::vector<unsigned long> ListJournals(int dirFd) {
  std::vector<unsigned long> numbers;
  const int dup = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return numbers;
  DIR* dir = fdopendir(dup);
  if (!dir) {
    close(dup);
    return numbers;
  }
  while (const struct dirent* e = readdir(dir)) {
    unsigned long n = 0;
    if (JournalName(e->d_name, &n)) numbers.push_back(n);
  }
  closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::string JournalFileName(unsigned long n) {
  char name[48];
  std::snprintf(name, sizeof name, "run-%06lu.journal", n);
  return name;
}

void PutState(Writer& w, const EntryState& s, bool xattrs) {
  w.U64(s.dev);
  w.U64(s.ino);
  w.U32(s.mode);
  w.Time(s.atime);
  w.Time(s.mtime);
  if (!xattrs) return;
  w.U8(static_cast<std::uint8_t>((s.ntfs ? 1 : 0) | (s.userXattrs ? 2 : 0)));
  w.Raw(s.dosAttrib);
  w.Raw(s.writeBits);
  w.Raw(s.ntfsAttrib);
  w.Raw(s.ntfsTimes);
}

void GetState(Reader& r, EntryState* s, bool xattrs) {
  s->found = true;
  s->dev = r.U64();
  s->ino = r.U64();
  s->mode = r.U32();
  s->atime = r.Time();
  s->mtime = r.Time();
  if (!xattrs) return;
  const std::uint8_t f = r.U8();
  s->xattrs = true;
  s->ntfs = f & 1;
  s->userXattrs = f & 2;
  s->dosAttrib = r.Raw();
  s->writeBits = r.Raw();
  s->ntfsAttrib = r.Raw();
  s->ntfsTimes = r.Raw();
}

}  // namespace

std::string JournalFolder() { return DataHome() + "/velloran/runs"; }

namespace {
std::atomic<bool> g_journalEnabled{true};
}  // namespace

void SetRunJournalEnabled(bool enabled) { g_journalEnabled = enabled; }

// ---------------------------------------------------------------------------------------------
// Writing

std::unique_ptr<RunJournal> RunJournal::Begin() {
  if (!g_journalEnabled) return nullptr;
  std::string error;
  const int dirFd = OpenJournalFolder(true, &error);
  if (dirFd < 0) return nullptr;
  std::vector<unsigned long> numbers = ListJournals(dirFd);
  const unsigned long next = numbers.empty() ? 1 : numbers.back() + 1;
  // The new one makes ten.
  for (std::size_t i = 0; i + kKeepRuns <= numbers.size(); ++i)
    (void)unlinkat(dirFd, JournalFileName(numbers[i]).c_str(), 0);
  const std::string name = JournalFileName(next);
  const int fd = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  close(dirFd);
  if (fd < 0) return nullptr;
  // Held while the run goes on (the kernel lets go when the process ends however it ends): a
  // journal without its end and without this lock belongs to a run that was cut off.
  (void)flock(fd, LOCK_EX | LOCK_NB);
  std::unique_ptr<RunJournal> journal(new RunJournal(fd, JournalFolder() + "/" + name));
  Writer h;
  h.out.append(kMagic, sizeof kMagic);
  h.U32(kVersion);
  h.U32(static_cast<std::uint32_t>(geteuid()));
  h.U64(static_cast<std::uint64_t>(std::time(nullptr)));
  h.U32(0);
  h.U32(Crc32(reinterpret_cast<const unsigned char*>(h.out.data()), h.out.size()));
  journal->m_buffer = std::move(h.out);
  journal->m_starts.push_back(0);
  journal->Flush();
  if (journal->m_failed) return nullptr;
  return journal;
}

RunJournal::RunJournal(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}

RunJournal::~RunJournal() {
  Flush();
  Close();
}

void RunJournal::Close() {
  if (m_map) munmap(m_map, m_mapLength);
  m_map = nullptr;
  // The room reserved past the last record goes.
  // A journal left longer ends in zeros, which the reader takes as its end.
  if (m_fd >= 0 && !m_failed && ftruncate(m_fd, static_cast<off_t>(m_offset)) != 0) m_failed = true;
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

void RunJournal::Append(std::uint8_t kind, const std::string& payload) {
  // A record: kind, 0, the payload's length (16 bits), the payload, zeros up to 8-byte alignment
  // less the CRC-32 of all that, then the CRC; never across a page (a padding record fills the rest).
  auto put = [this](std::uint8_t k, std::string_view p, std::size_t total) {
    const std::size_t at = m_buffer.size();
    m_starts.push_back(at);
    m_buffer.reserve(at + total);
    const auto length = static_cast<std::uint16_t>(p.size());
    const char head[4] = {static_cast<char>(k), 0, static_cast<char>(length & 0xFF), static_cast<char>(length >> 8)};
    m_buffer.append(head, sizeof head);
    m_buffer.append(p);
    m_buffer.resize(at + total - 4, '\0');
    const std::uint32_t crc = Crc32(reinterpret_cast<const unsigned char*>(m_buffer.data() + at), total - 4);
    for (int i = 0; i < 4; ++i) m_buffer.push_back(static_cast<char>(crc >> (8 * i)));
  };
  const std::size_t body = 4 + payload.size();
  const std::size_t size = (body + 4 + 7) / 8 * 8;
  const std::uint64_t at = m_offset + m_buffer.size();
  const std::size_t room = kPage - at % kPage;
  if (size > room) put(kPad, std::string(room - 8, '\0'), room);
  put(kind, payload, size);
}

// The file is written through a shared mapping of room reserved ahead (fallocate, so a full disk
// is met here rather than as a fault later): what is stored there is the file's own page cache, kept
// when the process is killed, and a record costs no system call. Each record's first byte (its kind)
// is stored after the rest of it, so a kill at any instruction leaves whole records followed by
// zeros, which the reader takes as the end.
void RunJournal::Flush() {
  if (m_failed || m_buffer.empty()) {
    m_buffer.clear();
    m_starts.clear();
    return;
  }
  const std::uint64_t end = m_offset + m_buffer.size();
  if (end > m_mapStart + m_mapLength) {
    if (m_map) munmap(m_map, m_mapLength);
    m_map = nullptr;
    m_mapStart = m_offset / kPage * kPage;
    m_mapLength = std::max<std::size_t>(kChunk, (end - m_mapStart + kPage - 1) / kPage * kPage);
    void* map = MAP_FAILED;
    if (posix_fallocate(m_fd, static_cast<off_t>(m_mapStart), static_cast<off_t>(m_mapLength)) == 0)
      map = mmap(nullptr, m_mapLength, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, static_cast<off_t>(m_mapStart));
    if (map == MAP_FAILED) {
      // The journal ends with what it has; the run goes on without it.
      m_failed = true;
      m_mapLength = 0;
      if (ftruncate(m_fd, static_cast<off_t>(m_offset)) != 0) {
        // The reserved room stays; it is zeros.
      }
      m_buffer.clear();
      m_starts.clear();
      return;
    }
    m_map = static_cast<char*>(map);
  }
  volatile char* base = m_map + (m_offset - m_mapStart);
  for (std::size_t i = 0; i < m_starts.size(); ++i) {
    const std::size_t from = m_starts[i];
    const std::size_t to = i + 1 < m_starts.size() ? m_starts[i + 1] : m_buffer.size();
    std::memcpy(const_cast<char*>(base) + from + 1, m_buffer.data() + from + 1, to - from - 1);
    std::atomic_signal_fence(std::memory_order_release);
    base[from] = m_buffer[from];
    std::atomic_signal_fence(std::memory_order_release);
  }
  m_offset = end;
  m_buffer.clear();
  m_starts.clear();
}

std::uint32_t RunJournal::FolderId(std::string_view folder) {
  if (m_folders > 0 && folder == m_lastFolder) return m_lastFolderId;
  const std::uint64_t h = std::hash<std::string_view>()(folder);
  for (auto it = m_folderIds.rbegin(); it != m_folderIds.rend() && it - m_folderIds.rbegin() < 64; ++it)
    if (it->first == h) {
      m_lastFolder = folder;
      m_lastFolderId = it->second;
      return it->second;
    }
  EntryState st;
  (void)CaptureEntryState(folder.empty() ? std::string("./") : std::string(folder), kCaptureStat, &st);
  Writer w;
  w.Str(folder);
  w.U8(st.found);
  if (st.found) PutState(w, st, false);
  Append(kFolder, w.out);
  m_lastFolder = folder;
  m_lastFolderId = m_folders++;
  m_folderIds.emplace_back(h, m_lastFolderId);
  return m_lastFolderId;
}

void RunJournal::Before(const EntryPlan& plan) {
  if (m_failed) return;
  const EntryOutcome& o = plan.outcome;
  const EntryState& s = plan.old;
  const bool rename = o.newPath != o.oldPath;
  std::uint8_t flags = 0;
  if (rename) flags |= kFlagRename;
  if (o.attributeMask) flags |= kFlagAttributes;
  if (plan.triesPhoto && plan.photo.result == PhotoPlanResult::Writable) flags |= kFlagPhoto;
  // A photo write moves the last-write time too.
  if (plan.triesTimes || plan.triesPhoto) flags |= kFlagTimes;
  if (o.directory) flags |= kFlagDirectory;
  const std::string_view folder = FolderOf(o.oldPath);
  const bool otherFolder = rename && FolderOf(o.newPath) != folder;
  if (otherFolder) flags |= kFlagOtherFolder;
  // Only values that were read can be put back (an absent one is then removed).
  const bool xattrs = s.xattrs;
  if (xattrs) flags |= kFlagXattrs;
  const std::uint32_t folderId = FolderId(folder);
  // A rename into another folder changes that folder's times too.
  if (otherFolder) (void)FolderId(FolderOf(o.newPath));
  Writer w;
  w.U8(flags);
  w.U32(folderId);
  w.Str(NameOf(o.oldPath));
  w.Str(!rename ? std::string_view() : otherFolder ? std::string_view(o.newPath) : NameOf(o.newPath));
  PutState(w, s, xattrs);
  if (flags & kFlagPhoto) {
    w.Str(o.photoText);
    w.U8(static_cast<std::uint8_t>(std::min<std::size_t>(plan.photo.offsets.size(), 255)));
    for (std::size_t i = 0; i < plan.photo.offsets.size() && i < 255; ++i) {
      w.U64(plan.photo.offsets[i]);
      w.Str(plan.photo.oldBytes[i]);
    }
  }
  Append(kEntry, w.out);
  ++m_entries;
  Flush();
}

void RunJournal::After(const EntryPlan& plan, bool renamed, const EntryState* looked) {
  if (m_failed || m_entries == 0) return;
  if (renamed && !plan.outcome.attributeMask && !plan.triesTimes && !plan.triesPhoto && !plan.outcome.directory) {
    // Only renamed: the rename moved nothing undo compares but the change time, and the entry is
    // where the rename put it. No second look.
    Writer w;
    w.U32(m_entries - 1);
    w.U8(kDoneRenamed | kDoneFound | kDoneByModeAndWrite);
    w.Time(Timestamp{});
    Append(kDone, w.out);
    return;
  }
  EntryState now;
  // Looked up by name in the folder the run holds open (unless the last step looked through its own
  // handle); another inode found there (the entry moved or replaced meanwhile) counts as not found,
  // so undo takes it as changed by someone else.
  if (looked) now = *looked;
  else (void)CaptureEntryState(renamed ? plan.outcome.newPath : plan.outcome.oldPath, kCaptureStat, &now);
  if (!SameEntry(now, plan.old)) now.found = false;
  Writer w;
  w.U32(m_entries - 1);
  w.U8(static_cast<std::uint8_t>((renamed ? kDoneRenamed : 0) | (now.found ? kDoneFound : 0)));
  w.Time(now.ctime);
  // Handed to the kernel with the next entry's record: a kill before that only loses the check
  // that someone else changed this entry since.
  Append(kDone, w.out);
}

void RunJournal::Finish() {
  if (m_failed) return;
  Append(kEnd, std::string());
  Flush();
  Close();
}

// ---------------------------------------------------------------------------------------------
// Reading and undo

namespace {

struct JFolder {
  std::string path;
  bool found = false;
  EntryState state;
};

struct JEntry {
  std::uint8_t flags = 0;
  std::uint32_t folder = 0;
  std::string oldPath, newPath;
  EntryState state;
  std::vector<std::uint64_t> photoOffsets;
  std::vector<std::string> photoOld;
  std::string photoNew;
  bool done = false, renamed = false, foundAfter = false, byModeAndWrite = false;
  Timestamp ctimeAfter;
};

struct Journal {
  bool unfinished = false;  // killed before its header was whole: it describes no change
  std::size_t end = 0;  // where the records end (a killed run leaves zeros after them)
  std::vector<JFolder> folders;
  std::vector<JEntry> entries;
  bool undone = false;
  bool ended = false;  // the run reached its end (Finish)
  bool kept = false;   // cut off, and the user chose to keep its changes
};

std::string Refusal(const std::string& path, const char* why) { return CpText(why) + path; }

// Reads a whole journal opened as fd; a message when it is not a sound one.
std::optional<std::string> Parse(int fd, const std::string& path, Journal* j) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Refusal(path, "无法读取运行记录：");
  if (!S_ISREG(st.st_mode)) return Refusal(path, "运行记录不是普通文件：");
  if (st.st_uid != geteuid()) return Refusal(path, "运行记录属于其他用户，已拒绝：");
  if (st.st_mode & 077) return Refusal(path, "运行记录不是私有的（其他用户可访问），已拒绝：");
  if (st.st_size > (std::int64_t{4} << 30)) return Refusal(path, "运行记录过大：");
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != data.size()) return Refusal(path, "无法读取运行记录：");
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // A run killed while its header was being stored: the header's first byte goes in last, and
  // nothing was changed before it.
  if (!data.empty() && p[0] == 0) {
    for (std::size_t i = kHeaderSize; i < data.size(); ++i)
      if (p[i] != 0) return Refusal(path, "运行记录已损坏：");
    j->unfinished = true;
    return std::nullopt;
  }
  if (data.size() < kHeaderSize || std::memcmp(p, kMagic, sizeof kMagic) != 0)
    return Refusal(path, "不是运行记录或记录头已截断：");
  {
    Reader h(p + 8, kHeaderSize - 8);
    const std::uint32_t version = h.U32();
    const std::uint32_t uid = h.U32();
    if (Crc32(p, 28) != (p[28] | (p[29] << 8) | (p[30] << 16) | (static_cast<std::uint32_t>(p[31]) << 24)))
      return Refusal(path, "运行记录已损坏：");
    if (version != kVersion) return Refusal(path, "运行记录的版本不受支持：");
    if (uid != geteuid()) return Refusal(path, "运行记录属于其他用户，已拒绝：");
  }
  std::size_t pos = kHeaderSize;
  while (pos < data.size()) {
    if (p[pos] == 0) {
      // The room a killed run had reserved: zeros to the end, or the journal is damaged.
      for (std::size_t i = pos; i < data.size(); ++i)
        if (p[i] != 0) return Refusal(path, "运行记录已损坏：");
      break;
    }
    if (data.size() - pos < 8) return Refusal(path, "运行记录已截断：");
    const std::uint8_t kind = p[pos];
    const std::size_t len = p[pos + 2] | (p[pos + 3] << 8);
    const std::size_t size = (4 + len + 4 + 7) / 8 * 8;
    if (data.size() - pos < size) return Refusal(path, "运行记录已截断：");
    if (pos / kPage != (pos + size - 1) / kPage) return Refusal(path, "运行记录已损坏：");
    const std::uint32_t crc = p[pos + size - 4] | (p[pos + size - 3] << 8) | (p[pos + size - 2] << 16) |
                              (static_cast<std::uint32_t>(p[pos + size - 1]) << 24);
    if (Crc32(p + pos, size - 4) != crc) return Refusal(path, "运行记录已损坏：");
    Reader r(p + pos + 4, len);
    switch (kind) {
      case kFolder: {
        JFolder f;
        f.path = r.Str();
        f.found = r.U8();
        if (f.found) GetState(r, &f.state, false);
        j->folders.push_back(std::move(f));
        break;
      }
      case kEntry: {
        JEntry e;
        e.flags = r.U8();
        e.folder = r.U32();
        if (e.folder >= j->folders.size()) return Refusal(path, "运行记录已损坏：");
        const std::string& folder = j->folders[e.folder].path;
        e.oldPath = folder + r.Str();
        const std::string newName = r.Str();
        e.newPath = !(e.flags & kFlagRename) ? e.oldPath : (e.flags & kFlagOtherFolder) ? newName : folder + newName;
        GetState(r, &e.state, e.flags & kFlagXattrs);
        if (e.flags & kFlagPhoto) {
          e.photoNew = r.Str();
          const std::uint8_t copies = r.U8();
          for (std::uint8_t k = 0; k < copies && !r.failed; ++k) {
            e.photoOffsets.push_back(r.U64());
            e.photoOld.push_back(r.Str());
            if (e.photoOld.back().size() != e.photoNew.size()) r.failed = true;
          }
        }
        j->entries.push_back(std::move(e));
        break;
      }
      case kDone: {
        const std::uint32_t index = r.U32();
        const std::uint8_t f = r.U8();
        const Timestamp ctime = r.Time();
        if (index >= j->entries.size()) return Refusal(path, "运行记录已损坏：");
        JEntry& e = j->entries[index];
        e.done = true;
        e.renamed = f & kDoneRenamed;
        e.foundAfter = f & kDoneFound;
        e.byModeAndWrite = f & kDoneByModeAndWrite;
        e.ctimeAfter = ctime;
        break;
      }
      case kUndone:
        j->undone = true;
        break;
      case kKept:
        j->kept = true;
        break;
      case kEnd:
        j->ended = true;
        r = Reader(p, 0);
        break;
      case kPad:
        r = Reader(p, 0);
        break;
      default:
        return Refusal(path, "运行记录已损坏：");
    }
    if (r.failed || (kind != kEnd && kind != kPad && !r.AtEnd())) return Refusal(path, "运行记录已损坏：");
    pos += size;
  }
  j->end = pos;
  return std::nullopt;
}

// Opens a journal by its native path without following a link in its place.
int OpenJournal(const std::string& path, int flags, std::string* error) {
  const auto parent = ResolveParent(path);
  if (!parent) {
    *error = Refusal(path, "无法打开运行记录：");
    return -1;
  }
  struct stat st {};
  if (fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    *error = Refusal(path, "运行记录是一个链接，已拒绝：");
    return -1;
  }
  const int fd = openat(parent->fd, parent->name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = Refusal(path, errno == ELOOP ? "运行记录是一个链接，已拒绝：" : "无法打开运行记录：");
    return -1;
  }
  return fd;
}

// Appends an empty record of the given kind where the records end: on a record boundary, so the
// journal stays whole.
bool Mark(int fd, std::uint64_t at, std::uint8_t kind) {
  Writer w;
  w.U8(kind);
  w.U8(0);
  w.U16(0);
  w.U32(Crc32(reinterpret_cast<const unsigned char*>(w.out.data()), 4));
  return pwrite(fd, w.out.data(), w.out.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(w.out.size());
}

UndoReason FromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return UndoReason::Vanished;
    case ESTALE:
      return UndoReason::ChangedSince;
    case EACCES:
    case EPERM:
      return UndoReason::AccessDenied;
    default:
      return UndoReason::Failed;
  }
}

bool Same(const EntryState& a, const EntryState& b) { return a.found && a.dev == b.dev && a.ino == b.ino; }

void UndoEntry(const JEntry& e, std::set<std::pair<std::uint64_t, std::uint64_t>>& touched, UndoReport* report) {
  const bool rename = e.flags & kFlagRename;
  auto problem = [&](UndoReason reason) { report->problems.push_back({e.newPath, reason}); };
  // Where the entry is now: at its new name when the rename was made, else at its old one.
  EntryState now;
  std::string at;
  if (rename && CaptureEntryState(e.newPath, kCaptureStat, &now) && Same(now, e.state)) {
    at = e.newPath;
  } else if (CaptureEntryState(e.oldPath, kCaptureStat, &now) && Same(now, e.state)) {
    at = e.oldPath;
  } else {
    problem(now.linkRefused ? UndoReason::LinkRefused : UndoReason::Vanished);
    return;
  }
  const auto id = std::make_pair(e.state.dev, e.state.ino);
  // An entry changed after the run (its change time moved; for one only renamed, its mode or write
  // time) is someone else's now. One that undo
  // itself touched already (listed twice) is exempt, and so are directories: a rename inside one
  // (the run's own, later) moves its change time too.
  const bool directory = e.flags & kFlagDirectory;
  const bool changed = e.byModeAndWrite ? now.mode != e.state.mode || now.mtime != e.state.mtime
                                        : now.ctime != e.ctimeAfter;
  if (e.done && !touched.count(id) &&
      (!e.foundAfter || (!directory && changed) || (rename && e.renamed != (at == e.newPath)))) {
    // Back at the old name with the run's rename recorded: an earlier undo already did it.
    if (!(rename && e.renamed && at == e.oldPath)) problem(UndoReason::ChangedSince);
    return;
  }
  touched.insert(id);
  bool ok = true;
  if (e.flags & kFlagPhoto) {
    // Every copy must still hold what the run wrote (or already its old bytes), or none is touched.
    std::vector<bool> write(e.photoOffsets.size(), false);
    bool photoOk = true;
    for (std::size_t k = 0; k < e.photoOffsets.size() && photoOk; ++k) {
      std::string bytes;
      const int err = ReadEntryBytes(at, e.state.dev, e.state.ino, e.photoOffsets[k], e.photoNew.size(), &bytes);
      if (err) {
        problem(FromErrno(err));
        photoOk = false;
      } else if (bytes == e.photoNew && bytes != e.photoOld[k]) {
        write[k] = true;
      } else if (bytes != e.photoOld[k]) {
        problem(UndoReason::PhotoChanged);
        photoOk = false;
      }
    }
    for (std::size_t k = 0; k < e.photoOffsets.size() && photoOk; ++k) {
      if (!write[k]) continue;
      if (const int w = WriteEntryBytes(at, e.state.dev, e.state.ino, e.photoOffsets[k], e.photoOld[k])) {
        problem(FromErrno(w));
        photoOk = false;
      }
    }
    ok = ok && photoOk;
  }
  unsigned parts = 0;
  if (e.flags & kFlagXattrs) parts |= kRestoreXattrs;
  if (e.flags & kFlagAttributes) parts |= kRestoreMode;
  if (e.flags & (kFlagTimes | kFlagPhoto | kFlagAttributes)) parts |= kRestoreTimes;
  if (parts) {
    if (const int err = RestoreEntryState(at, e.state, parts)) {
      problem(FromErrno(err));
      ok = false;
    }
  }
  if (at == e.newPath && rename) {
    if (!RenameFile(e.newPath, e.oldPath)) {
      const std::uint32_t code = GetLastError();
      problem(code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? UndoReason::OldNameTaken
              : code == ERROR_ACCESS_DENIED && LastResolveRefusedLink() ? UndoReason::LinkRefused
              : code == ERROR_ACCESS_DENIED                             ? UndoReason::AccessDenied
                                                                        : UndoReason::Failed);
      ok = false;
    }
  }
  if (ok) ++report->undone;
}

}  // namespace

std::string UndoReasonText(UndoReason reason) {
  switch (reason) {
    case UndoReason::Vanished: return CpText("文件已不在原处");
    case UndoReason::ChangedSince: return CpText("运行之后已被其他程序修改，未动");
    case UndoReason::OldNameTaken: return CpText("原名称已被其他文件占用");
    case UndoReason::PhotoChanged: return CpText("照片日期已被改动，未恢复");
    case UndoReason::AccessDenied: return CpText("拒绝访问");
    case UndoReason::LinkRefused: return CpText("路径上的链接被安全规则拒绝");
    case UndoReason::Failed: return CpText("恢复失败");
  }
  return {};
}

UndoReport UndoJournal(const std::string& path) {
  UndoReport report;
  report.journal = path;
  std::string error;
  const int fd = OpenJournal(path, O_RDWR, &error);
  if (fd < 0) {
    report.refused = true;
    report.message = error;
    return report;
  }
  Journal j;
  if (auto refusal = Parse(fd, path, &j)) {
    close(fd);
    report.refused = true;
    report.message = *refusal;
    return report;
  }
  if (j.undone || j.unfinished) {
    close(fd);
    report.refused = true;
    report.message = Refusal(path, "这次运行已经撤销过：");
    return report;
  }
  report.entries = j.entries.size();
  {
    const ResolvedFolderScope folders;
    std::set<std::pair<std::uint64_t, std::uint64_t>> touched;
    for (auto it = j.entries.rbegin(); it != j.entries.rend(); ++it) UndoEntry(*it, touched, &report);
    // The folders' own times last: every rename back has moved them again.
    for (auto it = j.folders.rbegin(); it != j.folders.rend(); ++it) {
      if (!it->found) continue;
      EntryState now;
      const std::string p = it->path.empty() ? std::string("./") : it->path;
      if (CaptureEntryState(p, kCaptureStat, &now) && Same(now, it->state))
        (void)RestoreEntryState(p, it->state, kRestoreTimes);
    }
  }
  // Marked so that the next undo takes the run before it. Unmarked, a second undo finds every
  // entry back at its old name and changes nothing.
  (void)Mark(fd, j.end, kUndone);
  close(fd);
  return report;
}

namespace {

// The journal undo takes next: the newest one that is not undone already and not a run cut off
// before it described any change. One that cannot be opened or read counts too (undo reports why).
struct NextRun {
  std::string path;
  bool readable = false;  // opened and parsed without refusal
  bool live = false;      // a run in another process still holds its lock
  Journal journal;
};

std::optional<NextRun> FindNextRun() {
  std::string error;
  const int dirFd = OpenJournalFolder(false, &error);
  if (dirFd < 0) return std::nullopt;
  const std::vector<unsigned long> numbers = ListJournals(dirFd);
  close(dirFd);
  for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
    NextRun next;
    next.path = JournalFolder() + "/" + JournalFileName(*it);
    std::string openError;
    const int fd = OpenJournal(next.path, O_RDONLY, &openError);
    if (fd < 0) return next;
    next.readable = !Parse(fd, next.path, &next.journal);
    next.live = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    if (next.readable && (next.journal.undone || next.journal.unfinished)) continue;
    return next;
  }
  return std::nullopt;
}

}  // namespace

UndoReport UndoLastRun() {
  if (const auto next = FindNextRun()) return UndoJournal(next->path);
  UndoReport report;
  report.refused = true;
  report.message = CpText("没有可以撤销的运行。");
  return report;
}

std::string FindInterruptedRun() {
  const auto next = FindNextRun();
  if (!next || !next->readable || next->live) return {};
  const Journal& j = next->journal;
  if (j.ended || j.kept || j.entries.empty()) return {};
  return next->path;
}

void KeepInterruptedRun(const std::string& path) {
  std::string error;
  const int fd = OpenJournal(path, O_RDWR, &error);
  if (fd < 0) return;
  Journal j;
  if (!Parse(fd, path, &j) && !j.unfinished && !j.kept) (void)Mark(fd, j.end, kKept);
  close(fd);
}

}  // namespace velloran
