/*
 * Takes a picture of one file system entry, its stat fields, raw xattr values and the attribute
 * word and times worked out from them, and can later put parts of it back. A capture first works
 * by name through the parent folder's descriptor and falls back to opening the entry when the
 * kernel lacks the xattr calls for that; a process-wide flag remembers the answer. Restoring and
 * the byte readers and writers take the device and inode of an earlier capture and stop with
 * ESTALE when the path now leads to something else. A finished look can also be left in a
 * per-thread slot for a later open to pick up.
 */
#include "platform/fs/entry_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/fs/dos_attrib.h"
#include "platform/fs/fs.h"
#include "platform/fs/fs_node.h"
#include "platform/fs/fs_rename.h"
#include "platform/fs/mount_watch.h"
#include "platform/fs/safe_path.h"

namespace velloran {

using namespace fs_detail;

namespace {

Timestamp FromStatx(const struct statx_timestamp& t) { return {t.tv_sec, t.tv_nsec}; }

// The stat fields of a look and the kind they give (the rest of the state is the caller's).
void StatFieldsFrom(const struct statx& stx, EntryState* state) {
  // Joined into one dev_t so that it compares equal with the st_dev that fstat gives in OpenSame.
  state->dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  state->ino = stx.stx_ino;
  state->size = stx.stx_size;
  state->mode = stx.stx_mode;
  state->uid = stx.stx_uid;
  state->atime = FromStatx(stx.stx_atime);
  state->mtime = FromStatx(stx.stx_mtime);
  state->ctime = FromStatx(stx.stx_ctime);
  // The mask tells whether the file system supplied a birth time; without the bit stx_btime means
  // nothing, so birth is left as it was.
  state->hasBirth = stx.stx_mask & STATX_BTIME;
  if (state->hasBirth) state->birth = FromStatx(stx.stx_btime);
  state->directory = S_ISDIR(state->mode);
  state->regular = S_ISREG(state->mode);
}

// A failed read is stored as absent, and unsupported is set just when the error says xattrs are
// not available here. A present value of zero bytes is not the same as an absent one: PutRaw sets
// an empty value for the first and removes the attribute for the second.
void ReadRaw(const Node& node, const char* name, std::size_t max, RawValue* out, bool* unsupported) {
  std::string buf(max, '\0');
  const ssize_t n = node.Get(name, buf.data(), buf.size());
  if (n < 0) {
    if (unsupported && (errno == ENOTSUP || errno == EOPNOTSUPP)) *unsupported = true;
    out->present = false;
    out->bytes.clear();
    return;
  }
  buf.resize(static_cast<std::size_t>(n));
  out->present = true;
  out->bytes = std::move(buf);
}

// Reaches the entry through its folder and opens it as the attribute layer does.
bool Reach(const std::string& path, std::optional<ParentDir>* parent, OpenedEntry* entry, int* err,
           bool* linkRefused) {
  const auto native = NativePath(path);
  if (!native) {
    *err = EINVAL;
    return false;
  }
  *parent = ResolveParent(*native);
  if (!*parent) {
    *err = errno;
    // errno is copied out before this call, which could otherwise change it.
    if (linkRefused) *linkRefused = LastResolveRefusedLink();
    return false;
  }
  if (!OpenListedEntry(**parent, entry)) {
    *err = errno;
    return false;
  }
  return true;
}

// Sets or removes one raw value; a user who owns a file without write bits gets u+w for that moment.
int PutRaw(const Node& node, const char* name, const RawValue& value, mode_t* mode) {
  // One attempt, zero on success, with errno left for the checks below.
  auto once = [&] {
    if (value.present) return node.Set(name, value.bytes.data(), value.bytes.size());
    const int r = node.Remove(name);
    // Removing an attribute that is already gone reaches the state wanted, so ENODATA counts as
    // success.
    return r != 0 && errno == ENODATA ? 0 : r;
  };
  if (once() == 0) return 0;
  // A second attempt makes sense just for EACCES on an entry whose owner write bit is off. For
  // example 0444 becomes 0644 for the retry, and mode keeps the new value so that
  // RestoreEntryState sees the difference and puts the bits back.
  if (errno != EACCES || (*mode & S_IWUSR)) return errno;
  if (node.Chmod(*mode | S_IWUSR) != 0) return errno;
  *mode |= S_IWUSR;
  return once() == 0 ? 0 : errno;
}

// getxattrat and listxattrat (Linux 6.13) read an entry's xattrs by its name in an open folder
// without following it, so a look needs no descriptor of its own: no open and close, which every
// thread of a process serialises on. Older kernels answer ENOSYS and the entry is opened instead.
std::atomic<bool> g_noXattrAt{false};

// The by-name twin of ReadRaw. The stack buffer limits a value to 1024 bytes whatever max says. A
// result of 0 is a present, empty value; a negative one is absent with no bytes.
void ReadRawAt(int dirFd, const char* name, const char* attr, std::size_t max, RawValue* out, bool* unsupported) {
  char buf[1024];
  const ssize_t n = GetXattrAtRaw(dirFd, name, attr, buf, std::min(max, sizeof buf));
  out->present = n >= 0;
  out->bytes.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n < 0 && unsupported && (errno == ENOTSUP || errno == EOPNOTSUPP)) *unsupported = true;
}

// Whether a NUL-separated list of xattr names holds name.
bool Listed(const char* list, std::size_t size, const char* name) {
  const std::size_t len = std::strlen(name);
  // Walks the list entry by entry. With "user.a" and "user.bc", each followed by its NUL, size is
  // 15 and i goes 0, 7, 15. strnlen keeps an unterminated last entry inside the buffer, and
  // comparing lengths first stops a mere prefix from matching.
  for (std::size_t i = 0; i < size;) {
    const std::size_t n = strnlen(list + i, size - i);
    if (n == len && std::memcmp(list + i, name, len) == 0) return true;
    i += n + 1;
  }
  return false;
}

// Failed leaves the reason in state->error. Unsupported means the kernel lacks the call after the
// stat fields were already filled, so the caller must reset the state before it tries the other
// way.
enum class AtResult { Done, Failed, Unsupported };

// The capture of a regular file or directory through its folder's descriptor: statx, one listing of
// its xattrs, then only the values that are there (and the NTFS word where the volume may be NTFS).
AtResult CaptureAt(const ParentDir& parent, unsigned what, EntryState* state, struct statx* stx) {
  const char* name = parent.name.c_str();
  if (statx(parent.fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, stx) != 0) {
    state->error = errno;
    return AtResult::Failed;
  }
  state->found = true;
  StatFieldsFrom(*stx, state);
  if (!(what & kCaptureXattrs)) return AtResult::Done;
  // Links, FIFOs, sockets and devices have no xattrs read: their word comes from a stat that
  // carries nothing but the mode, and state->xattrs stays false.
  if (!state->directory && !state->regular) {
    struct stat st {};
    st.st_mode = state->mode;
    (void)AttributeWordOfNode(Node{}, st, false, &state->word, nullptr);
    return AtResult::Done;
  }
  // Asked for in the small size only (the kernel clears what is offered): a longer list (ERANGE) is
  // no answer, and the values are then read by name.
  char list[kXattrFirstAsk];
  const ssize_t listed = ListXattrAtRaw(parent.fd, name, list, sizeof list);
  // ENOSYS alone sends the caller to the descriptor path; other listing errors go on and read the
  // values by name.
  if (listed < 0 && errno == ENOSYS) return AtResult::Unsupported;
  const DeviceKind kind = KindOfEntry(parent, state->dev);
  state->xattrs = true;
  if (kind.mayBeNtfs) ReadRawAt(parent.fd, name, kNtfsAttrib, 16, &state->ntfsAttrib, nullptr);
  // The attribute counts as an NTFS word just when it is exactly four bytes long. Any other size
  // takes the branch for ordinary volumes below.
  state->ntfs = state->ntfsAttrib.present && state->ntfsAttrib.bytes.size() == 4;
  state->lastAccess = FromTs(stx->stx_atime);
  state->lastWrite = FromTs(stx->stx_mtime);
  Stored s;
  if (state->ntfs) {
    s.ntfs = true;
    s.ntfsAttrib = LoadU32(reinterpret_cast<const unsigned char*>(state->ntfsAttrib.bytes.data()));
    ReadRawAt(parent.fd, name, kNtfsTimes, 32, &state->ntfsTimes, nullptr);
    // Three 64-bit times lie at offsets 0, 8 and 16, hence 24 bytes. A shorter value leaves the
    // access and write times from statx in place.
    if (state->ntfsTimes.bytes.size() >= 24) {
      const auto* b = reinterpret_cast<const unsigned char*>(state->ntfsTimes.bytes.data());
      state->creation = LoadU64(b);
      state->lastWrite = LoadU64(b + 8);
      state->lastAccess = LoadU64(b + 16);
    }
  } else {
    // A listing that answered says which values are there; one that failed is no answer.
    const bool known = listed >= 0;
    // The size is 0 after a failed listing, but the tests on known then skip the search and read
    // each value by name.
    const auto size = static_cast<std::size_t>(known ? listed : 0);
    bool unsupported = false;
    if (!known || Listed(list, size, kDosAttribName))
      ReadRawAt(parent.fd, name, kDosAttribName, 1024, &state->dosAttrib, &unsupported);
    // Stays true when the listing simply lacks the attribute. False makes RestoreEntryState leave
    // both user attributes alone.
    state->userXattrs = !unsupported;
    if (state->userXattrs && (!known || Listed(list, size, kWriteBitsName)))
      ReadRawAt(parent.fd, name, kWriteBitsName, 16, &state->writeBits, nullptr);
    if (state->dosAttrib.present) {
      // Bytes that do not parse remain in state->dosAttrib for a restore, but have no part in the
      // word or the creation time.
      if (auto parsed = ParseDosAttrib(state->dosAttrib.bytes.data(), state->dosAttrib.bytes.size())) {
        s.hasDos = true;
        s.dos = *parsed;
      }
    }
    state->creation = CreationFrom(s, *stx);
  }
  state->writeRefused = !state->ntfs && kind.fusefat;
  state->word = WordFrom(s, state->mode, IsDotName(name));
  return AtResult::Done;
}

}  // namespace

// Setting this sends xattr captures on all threads through an opened descriptor. Clearing it
// allows the by-name calls again, until one of them answers ENOSYS.
void SetCaptureThroughDescriptors(bool on) { g_noXattrAt.store(on); }

namespace {

struct OfferedLook {
  bool set = false;
  struct statx look {};
};
// One slot per thread, so a look offered on one thread can't be taken by an open on another.
thread_local OfferedLook t_offered;

struct statx_timestamp ToStatx(const Timestamp& t) {
  struct statx_timestamp out {};
  out.tv_sec = t.sec;
  out.tv_nsec = t.nsec;
  return out;
}

}  // namespace

// Fills the stat fields alone, with no xattrs, word or derived times. The state is not reset
// first, so the caller passes a fresh one if old fields must not show through.
bool CaptureOpenState(int fd, EntryState* state) {
  struct statx stx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
    state->error = errno;
    return false;
  }
  state->found = true;
  StatFieldsFrom(stx, state);
  return true;
}

void OfferLookToNextOpen(const EntryState& state) {
  OfferedLook& o = t_offered;
  // Emptied before the found check, so offering a state that was not found withdraws an earlier
  // offer.
  o = OfferedLook();
  if (!state.found) return;
  o.set = true;
  const auto dev = static_cast<dev_t>(state.dev);
  o.look.stx_mask = STATX_BASIC_STATS | (state.hasBirth ? STATX_BTIME : 0);
  // Split the way statx reports it, so that makedev on the receiving side gives the same device
  // number again.
  o.look.stx_dev_major = major(dev);
  o.look.stx_dev_minor = minor(dev);
  o.look.stx_ino = state.ino;
  o.look.stx_mode = static_cast<std::uint16_t>(state.mode);
  o.look.stx_uid = state.uid;
  o.look.stx_size = state.size;
  o.look.stx_atime = ToStatx(state.atime);
  o.look.stx_mtime = ToStatx(state.mtime);
  o.look.stx_ctime = ToStatx(state.ctime);
  if (state.hasBirth) o.look.stx_btime = ToStatx(state.birth);
}

namespace fs_detail {
bool TakeOfferedLook(struct statx* look) {
  OfferedLook& o = t_offered;
  if (!o.set) return false;
  // An offer serves one call. Later calls return false, leaving look untouched, until something is
  // offered again.
  o.set = false;
  *look = o.look;
  return true;
}
}  // namespace fs_detail

bool CaptureEntryState(const std::string& path, unsigned what, EntryState* state) {
  *state = EntryState();
  std::optional<ParentDir> parent;
  // A capture of stat fields alone needs no xattr call, so it goes by name even when the flag is
  // set.
  if (!(what & kCaptureXattrs) || !g_noXattrAt.load(std::memory_order_relaxed)) {
    const auto native = NativePath(path);
    if (!native) {
      state->error = EINVAL;
      return false;
    }
    parent = ResolveParent(*native);
    if (!parent) {
      state->error = errno;
      state->linkRefused = LastResolveRefusedLink();
      return false;
    }
    struct statx stx {};
    switch (CaptureAt(*parent, what, state, &stx)) {
      case AtResult::Done:
        return true;
      case AtResult::Failed:
        return false;
      case AtResult::Unsupported:
        // Remembered for the whole process, so later xattr captures skip the attempt. Relaxed
        // order is enough: the flag guards no other data, and a thread that misses it just tries
        // once more.
        g_noXattrAt.store(true, std::memory_order_relaxed);
        *state = EntryState();
        break;
    }
  }
  // A kernel without getxattrat: the entry is opened and its xattrs read through the descriptor.
  OpenedEntry entry;
  if (!Reach(path, &parent, &entry, &state->error, &state->linkRefused)) return false;
  const struct statx& stx = entry.stx;
  state->found = true;
  // StatFieldsFrom needs the statx result, which is used here just when the entry was opened.
  if (entry.fd.Get() >= 0) {
    StatFieldsFrom(stx, state);
  } else {
    // A link, FIFO, socket or device: not opened; its look is all there is.
    const struct stat& st = entry.st;
    state->dev = st.st_dev;
    state->ino = st.st_ino;
    state->size = static_cast<std::uint64_t>(st.st_size);
    state->mode = st.st_mode;
    state->uid = st.st_uid;
    state->atime = {st.st_atim.tv_sec, static_cast<std::uint32_t>(st.st_atim.tv_nsec)};
    state->mtime = {st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    state->ctime = {st.st_ctim.tv_sec, static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
  }
  state->directory = S_ISDIR(state->mode);
  state->regular = S_ISREG(state->mode);
  if (entry.fd.Get() < 0) {
    struct stat st = entry.st;
    (void)AttributeWordOfNode(Node{}, st, false, &state->word, nullptr);
    return true;
  }
  const Node node = NodeOf(entry);
  state->xattrs = true;
  bool unsupported = false;
  if (NtfsVolumesMayExist()) ReadRaw(node, kNtfsAttrib, 16, &state->ntfsAttrib, nullptr);
  state->ntfs = state->ntfsAttrib.present && state->ntfsAttrib.bytes.size() == 4;
  state->lastAccess = FromTs(stx.stx_atime);
  state->lastWrite = FromTs(stx.stx_mtime);
  if (state->ntfs) {
    ReadRaw(node, kNtfsTimes, 32, &state->ntfsTimes, nullptr);
    if (state->ntfsTimes.bytes.size() >= 24) {
      const auto* b = reinterpret_cast<const unsigned char*>(state->ntfsTimes.bytes.data());
      state->creation = LoadU64(b);
      state->lastWrite = LoadU64(b + 8);
      state->lastAccess = LoadU64(b + 16);
    }
  } else {
    ReadRaw(node, kDosAttribName, 1024, &state->dosAttrib, &unsupported);
    state->userXattrs = !unsupported;
    if (state->userXattrs) ReadRaw(node, kWriteBitsName, 16, &state->writeBits, nullptr);
    Stored s;
    if (state->dosAttrib.present) {
      if (auto parsed = ParseDosAttrib(state->dosAttrib.bytes.data(), state->dosAttrib.bytes.size())) {
        s.hasDos = true;
        s.dos = *parsed;
      }
    }
    state->creation = CreationFrom(s, stx);
  }
  state->writeRefused = !state->ntfs && OnFusefat(entry.fd.Get());
  // The reference keeps the temporary string alive to the end of the function, so the pointer from
  // c_str stays valid during the call below.
  const std::string& native = parent->folder + parent->name;
  (void)AttributeWordOfNode(node, entry.st, IsDotName(native.c_str()), &state->word, nullptr);
  return true;
}

// An inode number can be used again after a file is deleted, so birth times must agree too when
// both sides have one. If either lacks it, device and inode decide alone.
bool SameEntry(const EntryState& a, const EntryState& b) {
  return a.found && b.found && a.dev == b.dev && a.ino == b.ino &&
         (!a.hasBirth || !b.hasBirth || a.birth == b.birth);
}

// Returns 0 or an errno value and stops at the first failure, with the steps before it already
// applied. The mode follows the xattrs because PutRaw may have switched on the owner's write bit.
int RestoreEntryState(const std::string& path, const EntryState& old, unsigned parts) {
  std::optional<ParentDir> parent;
  OpenedEntry entry;
  int err = 0;
  if (!Reach(path, &parent, &entry, &err, nullptr)) return err;
  if (entry.fd.Get() < 0) return EACCES;
  // The path may lead to a new file since the capture; nothing is changed before this check has
  // passed.
  if (makedev(entry.stx.stx_dev_major, entry.stx.stx_dev_minor) != old.dev || entry.stx.stx_ino != old.ino)
    return ESTALE;
  const Node node = NodeOf(entry);
  mode_t mode = entry.stx.stx_mode & 07777;
  if (parts & kRestoreXattrs) {
    if (old.ntfs) {
      if (old.ntfsAttrib.present && (err = PutRaw(node, kNtfsAttrib, old.ntfsAttrib, &mode))) return err;
    } else if (old.userXattrs) {
      // A value that was absent at capture is removed here, so an attribute added since then
      // disappears.
      if ((err = PutRaw(node, kDosAttribName, old.dosAttrib, &mode))) return err;
      if ((err = PutRaw(node, kWriteBitsName, old.writeBits, &mode))) return err;
    }
  }
  const mode_t oldMode = old.mode & 07777;
  // Runs even without kRestoreMode when PutRaw changed the mode: an entry at 0444 raised to 0644
  // for an xattr write goes back to the captured 0444. No chmod is made when the current mode
  // already equals the old one.
  if (((parts & kRestoreMode) || mode != (entry.stx.stx_mode & 07777)) && mode != oldMode) {
    // ntfs-3g without a permission mapping keeps no mode bits: nothing to put back there.
    if (node.Chmod(oldMode) != 0 && !old.ntfs) return errno;
  }
  if (parts & kRestoreTimes) {
    // On NTFS the first 24 captured bytes bring back creation, write and access time in one step.
    // Elsewhere just access and modification time can be set.
    if (old.ntfs && old.ntfsTimes.present && old.ntfsTimes.bytes.size() >= 24) {
      if (node.Set(kNtfsTimes, old.ntfsTimes.bytes.data(), 24) != 0) return errno;
    } else {
      struct timespec ts[2];
      ts[0].tv_sec = old.atime.sec;
      ts[0].tv_nsec = old.atime.nsec;
      ts[1].tv_sec = old.mtime.sec;
      ts[1].tv_nsec = old.mtime.nsec;
      const int r = node.ViaProc() ? utimensat(AT_FDCWD, node.path, ts, 0) : futimens(node.fd, ts);
      if (r != 0) return errno;
    }
  }
  return 0;
}

namespace {

// Opens the regular file at path through its folder, checking it is the inode expected.
int OpenSame(const std::string& path, std::uint64_t dev, std::uint64_t ino, int flags, UniqueFd* out) {
  const auto native = NativePath(path);
  if (!native) return EINVAL;
  const auto parent = ResolveParent(*native);
  if (!parent) return errno;
  // O_NONBLOCK keeps the open from hanging on a FIFO that took the file's place, before the type
  // check below can turn it away.
  const int base = flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Reading to look must not move the access time: O_NOATIME where the owner allows it.
  int fd = flags == O_RDONLY ? openat(parent->fd, parent->name.c_str(), base | O_NOATIME) : -1;
  // O_NOATIME is refused with EPERM to a caller who doesn't own the file, so the open is repeated
  // without it. Opens for writing come straight here.
  if (fd < 0) fd = openat(parent->fd, parent->name.c_str(), base);
  // O_NOFOLLOW reports a link as ELOOP; it becomes EACCES, the same answer other non-regular
  // entries get below.
  if (fd < 0) return errno == ELOOP ? EACCES : errno;
  UniqueFd owned(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  // Checked on the open descriptor, not the path, so a rename after this point can't change which
  // file is read or written.
  if (st.st_dev != dev || st.st_ino != ino) return ESTALE;
  *out = std::move(owned);
  return 0;
}

void ReadAt(int fd, std::uint64_t offset, std::size_t count, std::string* out) {
  out->assign(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = pread(fd, out->data() + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; the caller sees them just as a shorter out.
    // Asking for 100 bytes at offset 50 of a 120-byte file yields 70.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out->resize(done);
}

}  // namespace

// A return of 0 means the right file was opened, not that count bytes came back; out->size() tells
// how many did.
int ReadEntryBytes(const std::string& path, std::uint64_t dev, std::uint64_t ino, std::uint64_t offset,
                   std::size_t count, std::string* out) {
  UniqueFd fd;
  if (const int err = OpenSame(path, dev, ino, O_RDONLY, &fd)) return err;
  ReadAt(fd.Get(), offset, count, out);
  return 0;
}

int ReadEntry(const std::string& path, std::uint64_t dev, std::uint64_t ino,
              const std::function<void(const EntryByteReader&)>& use) {
  UniqueFd fd;
  if (const int err = OpenSame(path, dev, ino, O_RDONLY, &fd)) return err;
  // The reads made inside use share one descriptor and so the same inode, even if the path is
  // replaced meanwhile. The reader refers to the local fd and must not be kept after use returns.
  use([&fd](std::uint64_t offset, std::size_t count, std::string* out) { ReadAt(fd.Get(), offset, count, out); });
  return 0;
}

// Overwrites in place, without creating or truncating. After an error the bytes written so far
// stay in the file.
int WriteEntryBytes(const std::string& path, std::uint64_t dev, std::uint64_t ino, std::uint64_t offset,
                    const std::string& bytes) {
  UniqueFd fd;
  if (const int err = OpenSame(path, dev, ino, O_WRONLY, &fd)) return err;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pwrite(fd.Get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress sets no errno, so it is reported as EIO instead of being
    // repeated forever.
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

bool FolderListsExactName(const std::string& path) {
  const auto native = NativePath(path);
  if (!native) return false;
  const auto parent = ResolveParent(*native);
  if (!parent) return false;
  // Opening "." gives a descriptor with its own read position that the DIR can own, while parent
  // keeps its own.
  const int fd = openat(parent->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    // fdopendir takes over the descriptor just on success, so after a failure it must be closed
    // here; otherwise closedir does it.
    close(fd);
    return false;
  }
  bool found = false;
  while (const struct dirent* e = readdir(dir)) {
    // Compares with the spelling the folder lists. On a file system that ignores case, a lookup
    // could succeed for a name that differs from the listed one.
    if (parent->name == e->d_name) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool FolderRenameRefused(const std::string& path) {
  const auto native = NativePath(path);
  if (!native) return false;
  const auto parent = ResolveParent(*native);
  // A path that can't be resolved also gives false, so false alone doesn't prove that a rename
  // would work.
  return parent && RenameRefusedForContents(parent->fd, parent->name);
}

bool ListFolderNames(const std::string& folderPath, std::vector<std::string>* names) {
  // Cleared before anything can fail, so old names never survive a false return. True with no
  // names means an empty folder.
  names->clear();
  const auto native = NativePath(folderPath);
  if (!native) return false;
  const auto parent = ResolveParent(*native);
  if (!parent) return false;
  const int fd = openat(parent->fd, parent->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  while (const struct dirent* e = readdir(dir)) {
    // Skips exactly "." and "..": names such as ".a" and "..a" are kept.
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
    names->emplace_back(e->d_name);
  }
  closedir(dir);
  return true;
}

}  // namespace velloran
