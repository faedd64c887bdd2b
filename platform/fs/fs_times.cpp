// The three time stamps of an open file or directory: system.ntfs_times on NTFS volumes (ntfs-3g),
// elsewhere mtime and atime plus the creation time in user.DOSATTRIB; see DESIGN.md "Attributes and
// creation time".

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

namespace {

// What a read of the stamps off NTFS looked at, handed to the write that follows it at once.
struct TimesLook {
  struct statx stx {};
  ssize_t dosSize = -1;  // the raw user.DOSATTRIB value (-1: absent or unreadable)
  unsigned char dos[1024];
  Stored stored;
};

bool ReadTimes(THandle handle, const HandleInfo& info, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite,
               TimesLook* look, bool* looked, bool creationToo = true) {
  const Node node{static_cast<int>(handle), nullptr};
  Times t;
  bool ntfs = false;
  *looked = false;
  if (info.volume != Volume::Other) {
    ntfs = ReadNtfsTimes(node, &t);
    SetVolume(handle, ntfs ? Volume::Ntfs : Volume::Other);
  }
  if (!ntfs) {
    if (info.HoldsOpeningSight()) ForgetOpenLook(handle);
    if (info.hasOpenLook) {
      look->stx = info.openLook;
    } else if (node.Statx(&look->stx) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    // An opening that found no stored value at all has just looked for it.
    const bool readDos = creationToo && !info.dosAbsentAtOpen;
    look->dosSize = readDos ? node.Get(kDosAttribName, look->dos, sizeof look->dos) : -1;
    look->stored = Stored();
    if (look->dosSize >= 0) {
      if (auto parsed = ParseDosAttrib(look->dos, static_cast<std::size_t>(look->dosSize))) {
        look->stored.hasDos = true;
        look->stored.dos = *parsed;
      }
    }
    *looked = true;
    t.creation = CreationFrom(look->stored, look->stx);
    t.lastAccess = FromTs(look->stx.stx_atime);
    t.lastWrite = FromTs(look->stx.stx_mtime);
  }
  if (creation) *creation = t.creation;
  if (lastAccess) *lastAccess = t.lastAccess;
  if (lastWrite) *lastWrite = t.lastWrite;
  return true;
}

// SetFileTime on a looked-up handle; `look`, when given, is a read of the stamps made just before.
bool WriteTimes(THandle handle, const HandleInfo& hinfo, const FILETIME* creation, const FILETIME* lastAccess,
                const FILETIME* lastWrite, const TimesLook* look) {
  const HandleInfo* info = &hinfo;
  if (!info->write) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const int fd = static_cast<int>(handle);
  const Node node{fd, nullptr};
  if (info->HoldsOpeningSight()) ForgetOpenLook(handle);
  const bool keepC = KeepStamp(creation), keepA = KeepStamp(lastAccess), keepW = KeepStamp(lastWrite);
  if (keepC && keepA && keepW) return true;
  // fusefat stores what it is given as UTC, a month early: nothing is set there.
  if (info->volume != Volume::Ntfs && info->fuse && OnFusefat(fd)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }

  // ntfs-3g: the three stamps in one write of [creation, last write, last access].
  if (!look && info->volume != Volume::Other && NtfsVolumesMayExist()) {
    unsigned char buf[32];
    const ssize_t n = node.Get(kNtfsTimes, buf, sizeof buf);
    if (n >= 24) {
      SetVolume(handle, Volume::Ntfs);
      if (!keepC) StoreU64(buf, *creation);
      if (!keepW) StoreU64(buf + 8, *lastWrite);
      if (!keepA) StoreU64(buf + 16, *lastAccess);
      if (node.Set(kNtfsTimes, buf, 24) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
      }
      return true;
    }
    SetVolume(handle, Volume::Other);
  }

  // Elsewhere: the creation time in user.DOSATTRIB, written first because it is the part that can
  // be refused; then the access and write times; a refused second step puts the old value back.
  // A volume without user xattrs (exFAT and FAT cards) keeps the creation time it has: the call
  // then stores what it can and succeeds only when a stamp it stored changed.
  struct statx stx {};
  if (look) {
    stx = look->stx;
  } else if (node.Statx(&stx) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // A stamp written back as it was read keeps its nanoseconds below the tick.
  const bool sameA = !keepA && *lastAccess == FromTs(stx.stx_atime);
  const bool sameW = !keepW && *lastWrite == FromTs(stx.stx_mtime);
  // The stored value matters only when the creation time is to be set.
  unsigned char oldValue[1024];
  ssize_t oldSize = -1;
  if (!keepC && look) {
    oldSize = look->dosSize;
    if (oldSize > 0) std::memcpy(oldValue, look->dos, static_cast<std::size_t>(oldSize));
  } else if (!keepC) {
    oldSize = node.Get(kDosAttribName, oldValue, sizeof oldValue);
  }
  Stored s;
  if (oldSize >= 0) {
    if (auto parsed = ParseDosAttrib(oldValue, static_cast<std::size_t>(oldSize))) {
      s.hasDos = true;
      s.dos = *parsed;
    }
  }
  bool wroteCreation = false;
  bool creationRefused = false;
  if (!keepC && *creation != CreationFrom(s, stx)) {
    // The kernel's ntfs3 driver has no way to set the creation time, and a user.* name would become
    // an NTFS extended attribute there: refuse the whole call.
    std::uint32_t ntfsWord = 0;
    if (ProbeNtfs(node, &ntfsWord)) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return false;
    }
    // A file that is not ours to write (a user without write permission) is refused by the kernel.
    const std::string blob = BuildDosAttrib(StoredWordFor(s, stx.stx_mode, info->dotName), *creation);
    if (node.Set(kDosAttribName, blob.data(), blob.size()) == 0) {
      wroteCreation = true;
    } else if (errno == ENOTSUP || errno == EOPNOTSUPP) {
      creationRefused = true;
    } else {
      SetLastErrorFromErrno(errno);
      return false;
    }
  }
  const bool writeTimes = (!keepA && !sameA) || (!keepW && !sameW);
  if (writeTimes) {
    // A stamp that stays is written back as read rather than omitted: exfat-fuse and fusefat
    // ignore the whole call when one of the two is UTIME_OMIT.
    struct timespec ts[2];
    auto toTs = [](const FILETIME* t, bool keep, const struct statx_timestamp& was, struct timespec* out) {
      if (keep) {
        out->tv_sec = was.tv_sec;
        out->tv_nsec = was.tv_nsec;
        return;
      }
      std::int64_t sec = 0, nsec = 0;
      UnixFromFileTime(*t, &sec, &nsec);
      out->tv_sec = sec;
      out->tv_nsec = nsec;
    };
    toTs(lastAccess, keepA || sameA, stx.stx_atime, &ts[0]);
    toTs(lastWrite, keepW || sameW, stx.stx_mtime, &ts[1]);
    if (futimens(fd, ts) != 0) {
      const int err = errno;
      if (wroteCreation) {
        if (oldSize >= 0) (void)node.Set(kDosAttribName, oldValue, static_cast<std::size_t>(oldSize));
        else (void)node.Remove(kDosAttribName);
      }
      SetLastErrorFromErrno(err);
      return false;
    }
  }
  if (creationRefused) {
    // The volume may round a stamp (FAT keeps two-second write times and access dates only), so
    // what it stored is read back rather than assumed.
    struct statx after {};
    const bool stored = writeTimes && node.Statx(&after) == 0 &&
                        (FromTs(after.stx_atime) != FromTs(stx.stx_atime) ||
                         FromTs(after.stx_mtime) != FromTs(stx.stx_mtime));
    if (!stored) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return false;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace

bool GetFileTime(THandle handle, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  const auto info = Lookup(handle);
  if (!info) return false;
  TimesLook look;
  bool looked = false;
  return ReadTimes(handle, *info, creation, lastAccess, lastWrite, &look, &looked);
}

bool SetFileTime(THandle handle, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite) {
  const auto info = Lookup(handle);
  if (!info) return false;
  return WriteTimes(handle, *info, creation, lastAccess, lastWrite, nullptr);
}

bool ChangeFileTime(THandle handle, const FileTimeChange& change, bool keepUnchanged, bool* read,
                    bool creationUsed) {
  *read = false;
  auto info = Lookup(handle);
  if (!info) return false;
  FILETIME creation = 0, lastAccess = 0, lastWrite = 0;
  TimesLook look;
  bool looked = false;
  const bool creationToo = creationUsed || !keepUnchanged;
  if (!ReadTimes(handle, *info, &creation, &lastAccess, &lastWrite, &look, &looked, creationToo)) return false;
  *read = true;
  const FILETIME oldC = creation, oldA = lastAccess, oldW = lastWrite;
  if (!change(&creation, &lastAccess, &lastWrite)) return true;
  // The read may have learnt the volume.
  info = Lookup(handle);
  if (!info) return false;
  auto given = [keepUnchanged](const FILETIME& now, FILETIME old) { return keepUnchanged && now == old ? nullptr : &now; };
  const bool lookServes = looked && (creationToo || creation == oldC);
  return WriteTimes(handle, *info, given(creation, oldC), given(lastAccess, oldA), given(lastWrite, oldW),
                    lookServes ? &look : nullptr);
}

}  // namespace velloran
