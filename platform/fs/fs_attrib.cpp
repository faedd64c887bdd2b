// The attribute word of an entry, read for enumeration and by path, and set by path (links not
// followed); see DESIGN.md "Attributes and creation time".

#include "platform/fs/fs_node.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <mutex>
#include <vector>

#include "platform/fs/dos_attrib.h"
#include "platform/fs/fs.h"
#include "platform/fs/fs_attrib.h"
#include "platform/fs/mount_watch.h"
#include "platform/fs/safe_path.h"

namespace velloran {

using namespace fs_detail;

std::uint32_t EntryAttributes(const std::string& nativePath, const struct stat& st) {
  std::uint32_t word = 0;
  AttributeWordOfNode(Node{-1, nativePath.c_str()}, st, IsDotName(nativePath.c_str()), &word, nullptr);
  return word;
}

EntryInfo ReadEntryInfo(const std::string& nativePath, const struct stat& st) {
  EntryInfo info;
  info.lastAccess = FileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  info.lastWrite = FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  const Node node{-1, nativePath.c_str()};
  const bool dotName = IsDotName(nativePath.c_str());
  if (S_ISLNK(st.st_mode) || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    AttributeWordOfNode(node, st, dotName, &info.attributes, nullptr);
    info.creation = std::min({FileTimeFromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec), info.lastAccess,
                              info.lastWrite});
    return info;
  }
  const Stored s = ReadStored(node);
  info.attributes = WordFrom(s, st.st_mode, dotName);
  Times t;
  if (s.ntfs && ReadNtfsTimes(node, &t)) {
    info.creation = t.creation;
    info.lastAccess = t.lastAccess;
    info.lastWrite = t.lastWrite;
  } else if (s.hasDos && s.dos.hasCreateTime) {
    info.creation = s.dos.createTime;
  } else {
    struct statx stx {};
    if (node.Statx(&stx) == 0) {
      info.creation = CreationFrom(s, stx);
    } else {
      info.creation = std::min({FileTimeFromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec), info.lastAccess,
                                info.lastWrite});
    }
  }
  return info;
}

// ---------------------------------------------------------------------------------------------
// Attributes

namespace {

// ntfs-3g shows a file marked System as an Interix special file: a FIFO when it holds no byte, a
// socket when it holds one, a device or a link when it starts with Interix's header ("IntxCHR",
// "IntxBLK", "IntxLNK"). Such a regular file is never marked System there. A file whose first
// bytes cannot be read counts as one.
bool WouldTurnSpecial(const OpenedEntry& entry) {
  const std::uint64_t size = entry.stx.stx_size;
  if (size < 2) return true;
  if (size < 8) return false;
  if (!entry.procPath.empty()) return true;  // opened without read access
  char head[4];
  return pread(entry.fd.Get(), head, sizeof head, 0) != 4 || std::memcmp(head, "Intx", 4) == 0;
}

// A FIFO or socket of no or one byte on an NTFS volume marked System: what ntfs-3g makes of a
// regular file marked System. Giving it a word without System makes it the regular file again;
// everything else is refused, as for every special file.
int ClearInterixMark(const ParentDir& parent, const struct stat& st, std::uint32_t word) {
  const bool interix = (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) && st.st_size < 2;
  if (interix && !(word & FILE_ATTRIBUTE_SYSTEM)) {
    const UniqueFd fd(openat(parent.fd, parent.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now {};
    if (fd.Get() >= 0 && fstat(fd.Get(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
        (now.st_mode & S_IFMT) == (st.st_mode & S_IFMT)) {
      char proc[32];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.Get());
      const Node node{fd.Get(), proc};
      std::uint32_t current = 0;
      if (ProbeNtfs(node, &current) && (current & FILE_ATTRIBUTE_SYSTEM)) {
        unsigned char buf[4];
        StoreU32(buf, word);
        if (node.Set(kNtfsAttrib, buf, sizeof buf) != 0) return static_cast<int>(SetLastErrorFromErrno(errno));
        // The kernel still holds the entry as a FIFO or socket; its first look after the change
        // fails (EIO) while it learns the new type, so that look is taken here, not by the next step.
        for (int look = 0; look < 3; ++look) {
          if (fstatat(parent.fd, parent.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode)) break;
        }
        SetLastError(ERROR_SUCCESS);
        return 0;
      }
    }
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return ERROR_ACCESS_DENIED;
}

}  // namespace

int FileGetAttr(const std::string& path) {
  const auto native = NativePath(path);
  if (!native) return -1;
  const auto parent = ResolveParent(*native);
  OpenedEntry entry;
  if (!parent || !OpenListedEntry(*parent, &entry)) {
    SetLastErrorFromErrno(errno);
    return -1;
  }
  std::uint32_t word = 0;
  AttributeWordOfNode(NodeOf(entry), entry.st, IsDotName(native->c_str()), &word, nullptr);
  return static_cast<int>(word);
}

int FileSetAttr(const std::string& path, int attributes) {
  const auto native = NativePath(path);
  if (!native) return static_cast<int>(GetLastError());
  // Everything below acts on the descriptor of the listed entry itself.
  const auto parent = ResolveParent(*native);
  OpenedEntry entry;
  if (!parent || !OpenListedEntry(*parent, &entry)) return static_cast<int>(SetLastErrorFromErrno(errno));
  const std::uint32_t word = static_cast<std::uint32_t>(attributes) & kSettable;
  // Links, FIFOs, sockets and devices take no attributes (they are not opened); only a file that
  // ntfs-3g shows as a FIFO or socket because it is marked System may lose that mark.
  if (entry.fd.Get() < 0) return ClearInterixMark(*parent, entry.st, word);
  const Node node = NodeOf(entry);
  const struct statx& stx = entry.stx;
  const bool dir = S_ISDIR(stx.stx_mode);

  std::uint32_t current = 0;
  if (ProbeNtfs(node, &current)) {
    if (!dir && (word & FILE_ATTRIBUTE_SYSTEM) && !(current & FILE_ATTRIBUTE_SYSTEM) &&
        WouldTurnSpecial(entry)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return ERROR_ACCESS_DENIED;
    }
    unsigned char buf[4];
    StoreU32(buf, word);
    if (node.Set(kNtfsAttrib, buf, sizeof buf) != 0) return static_cast<int>(SetLastErrorFromErrno(errno));
    SetLastError(ERROR_SUCCESS);
    return 0;
  }

  unsigned char oldValue[1024];
  const ssize_t oldSize = node.Get(kDosAttribName, oldValue, sizeof oldValue);
  Stored s;
  if (oldSize >= 0) {
    if (auto parsed = ParseDosAttrib(oldValue, static_cast<std::size_t>(oldSize))) {
      s.hasDos = true;
      s.dos = *parsed;
    }
  }
  // The creation time goes into the new value as it reads now, so rewriting the xattr (which
  // moves ctime) never moves it.
  const FILETIME created = CreationFrom(s, stx);
  const std::string blob = BuildDosAttrib(word | (dir ? std::uint32_t{FILE_ATTRIBUTE_DIRECTORY} : 0u), created);
  const mode_t mode = stx.stx_mode & 07777;
  const bool readOnly = word & FILE_ATTRIBUTE_READONLY;

  if (dir) {
    if (node.Set(kDosAttribName, blob.data(), blob.size()) != 0) {
      const int err = errno;
      // Without user xattrs only what the directory already reads as can be "set".
      if ((err == ENOTSUP || err == EOPNOTSUPP) && word == 0 && !IsDotName(native->c_str())) {
        SetLastError(ERROR_SUCCESS);
        return 0;
      }
      return static_cast<int>(SetLastErrorFromErrno(err));
    }
    SetLastError(ERROR_SUCCESS);
    return 0;
  }

  // Files: the write bits follow read-only. Setting it: the xattr and the record of the write bits
  // first, then a-w. Clearing it on a file without write bits: the bits back first (a user needs
  // one to set an xattr), then the xattr. Rewriting a read-only file: u+w for that moment.
  const bool noWrite = !(mode & 0222);
  // A record exists only while the file is read-only through us (its stored word says so, or it
  // has no write bits); other files are spared the read.
  const bool mayHaveRecord =
      noWrite || (s.hasDos && s.dos.hasAttrib && (s.dos.attrib & FILE_ATTRIBUTE_READONLY));
  unsigned char oldRecord[8];
  const ssize_t oldRecordSize = mayHaveRecord ? node.Get(kWriteBitsName, oldRecord, sizeof oldRecord) : -1;
  const mode_t target = readOnly  ? mode & ~mode_t{0222}
                        : noWrite ? mode | WriteBitsToGiveBack(ParseWriteBits(oldRecord, oldRecordSize), mode)
                                  : mode;
  const mode_t interim = noWrite ? (readOnly ? mode : target) | S_IWUSR : mode;
  mode_t now = mode;
  auto chmodTo = [&](mode_t m) {
    if (m == now) return true;
    if (node.Chmod(m) != 0) return false;
    now = m;
    return true;
  };
  // Puts everything back as it was; the error is the step's that failed.
  auto undo = [&](int err, bool xattrsWritten) {
    if (xattrsWritten) {
      if (oldSize >= 0) (void)node.Set(kDosAttribName, oldValue, static_cast<std::size_t>(oldSize));
      else (void)node.Remove(kDosAttribName);
      if (oldRecordSize >= 0) (void)node.Set(kWriteBitsName, oldRecord, static_cast<std::size_t>(oldRecordSize));
      else if (readOnly && !noWrite) (void)node.Remove(kWriteBitsName);  // the one written here
    }
    (void)chmodTo(mode);
    return static_cast<int>(SetLastErrorFromErrno(err));
  };

  if (!chmodTo(interim)) return static_cast<int>(SetLastErrorFromErrno(errno));
  if (node.Set(kDosAttribName, blob.data(), blob.size()) != 0) {
    const int err = errno;
    const std::uint32_t plain =
        FILE_ATTRIBUTE_ARCHIVE | (IsDotName(native->c_str()) ? std::uint32_t{FILE_ATTRIBUTE_HIDDEN} : 0u);
    if ((err == ENOTSUP || err == EOPNOTSUPP) && !s.hasDos && (word & ~FILE_ATTRIBUTE_READONLY) == plain) {
      // No user xattrs here: read-only alone still maps to the write bits, where the volume keeps
      // them (exfat-fuse accepts a chmod and keeps nothing; fusefat has no chmod).
      if (!chmodTo(target)) return undo(errno, false);
      struct statx after {};
      if (node.Statx(&after) != 0) return undo(errno, false);
      if (((after.stx_mode & 0222) == 0) != readOnly) return undo(ENOTSUP, false);
      SetLastError(ERROR_SUCCESS);
      return 0;
    }
    return undo(err, false);
  }
  if (readOnly && !noWrite) {
    const std::string record = WriteBitsText(mode & 0222);
    if (node.Set(kWriteBitsName, record.data(), record.size()) != 0) return undo(errno, true);
  } else if (!readOnly && oldRecordSize >= 0 && node.Remove(kWriteBitsName) != 0) {
    return undo(errno, true);
  }
  // Not ours to chmod: everything goes back so nothing changed.
  if (!chmodTo(target)) return undo(errno, true);
  SetLastError(ERROR_SUCCESS);
  return 0;
}

}  // namespace velloran
