#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "platform/fs/dos_attrib.h"
#include "platform/fs/entry_state.h"
#include "platform/fs/fs.h"
#include "platform/fs/fs_attrib.h"
#include "tests/platform/fs/ntfs_volume.h"

namespace velloran {
namespace {

using test::ReadAll;
using test::TestVolume;

std::optional<std::string> RawXattr(const std::string& path, const char* name) {
  char buf[512];
  const ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, n);
}

class VolumeTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    vol = std::make_unique<TestVolume>(GetParam());
    if (!vol->Unavailable().empty()) GTEST_SKIP() << GetParam() << " volume: " << vol->Unavailable();
  }
  bool Ntfs() const { return GetParam() == "ntfs"; }
  std::unique_ptr<TestVolume> vol;
};

INSTANTIATE_TEST_SUITE_P(Volumes, VolumeTest, ::testing::Values("native", "tmpfs", "ntfs"),
                         [](const auto& info) { return info.param; });

// ---- handles -------------------------------------------------------------------------------

TEST_P(VolumeTest, ShareModesExcludeLikeWindows) {
  const std::string f = vol->Write("a.jpg", "data");
  struct Case {
    unsigned first, second;
    bool secondOpens;
  };
  const Case cases[] = {
      {fmOpenReadWrite | fmShareExclusive, fmOpenRead | fmShareDenyNone, false},
      {fmOpenRead | fmShareDenyNone, fmOpenReadWrite | fmShareExclusive, false},
      {fmOpenRead | fmShareCompat, fmOpenRead | fmShareDenyWrite, false},
      {fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyWrite, true},
      {fmOpenRead | fmShareDenyNone, fmOpenWrite | fmShareDenyNone, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.first << " then " << c.second);
    const THandle h1 = FileOpen(f, c.first);
    ASSERT_NE(h1, INVALID_HANDLE_VALUE);
    const THandle h2 = FileOpen(f, c.second);
    EXPECT_EQ(h2 != INVALID_HANDLE_VALUE, c.secondOpens);
    if (h2 == INVALID_HANDLE_VALUE) EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    else FileClose(h2);
    FileClose(h1);
    // Closing releases the lock: an exclusive open works again.
    const THandle h3 = FileOpen(f, fmOpenReadWrite | fmShareExclusive);
    EXPECT_NE(h3, INVALID_HANDLE_VALUE);
    FileClose(h3);
  }
}

TEST_P(VolumeTest, SeekReadWriteAtPositions) {
  const std::string f = vol->Write("a.bin", "hello world");
  const THandle h = FileOpen(f, fmOpenReadWrite | fmShareExclusive);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(FileSizeAtOpen(h), 11);
  char buf[16] = {};
  EXPECT_EQ(FileSeek(h, 6, 0), 6);
  EXPECT_EQ(FileRead(h, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(FileSeek(h, -5, 2), 6);
  EXPECT_EQ(FileSeek(h, -6, 1), 0);
  EXPECT_EQ(FileWrite(h, "HELLO", 5), 5);
  EXPECT_EQ(FileSeek(h, 9, 0), 9);
  EXPECT_EQ(FileRead(h, buf, 10), 2);  // short at the end of the file
  EXPECT_EQ(FileRead(h, buf, 10), 0);
  EXPECT_EQ(FileSeek(h, 0, 7), -1);
  FileClose(h);
  EXPECT_EQ(ReadAll(f), "HELLO world");

  const THandle r = FileOpen(f, fmOpenRead | fmShareDenyNone);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  EXPECT_EQ(FileWrite(r, "x", 1), -1);
  FileClose(r);
  EXPECT_EQ(ReadAll(f), "HELLO world");
}

// Read-only is enforced by the layer for every user; the tests run as root in CI, where the kernel
// itself would allow the writes.
TEST_P(VolumeTest, ReadOnlyFileRefusesWriteTruncateAndDelete) {
  const std::string f = vol->Write("ro.jpg", "keep");
  ASSERT_EQ(FileSetAttr(f, FILE_ATTRIBUTE_READONLY), 0);
  if (!Ntfs()) {
    // The xattr alone is the truth: write bits given back behind our back change nothing.
    ASSERT_EQ(chmod(f.c_str(), 0644), 0);
  }
  for (unsigned mode : {fmOpenWrite | fmShareDenyNone, fmOpenReadWrite | fmShareExclusive}) {
    SetLastError(0);
    EXPECT_EQ(FileOpen(f, mode), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(CreateFileA(f, GENERIC_WRITE, 0, TRUNCATE_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileA(f, GENERIC_WRITE, 0, CREATE_ALWAYS, 0), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFile(f));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  const THandle r = FileOpen(f, fmOpenRead | fmShareDenyWrite);
  EXPECT_NE(r, INVALID_HANDLE_VALUE);
  FileClose(r);
  EXPECT_EQ(ReadAll(f), "keep");

  ASSERT_EQ(FileSetAttr(f, 0), 0);
  const THandle w = FileOpen(f, fmOpenWrite | fmShareExclusive);
  EXPECT_NE(w, INVALID_HANDLE_VALUE);
  FileClose(w);
  EXPECT_TRUE(DeleteFile(f));
}

// A stored attribute word longer than the first read asks for is read whole: its read-only bit
// still refuses writing.
TEST(FsFileTest, ALongStoredWordStillMakesAFileReadOnly) {
  test::TempDir dir;
  const std::string f = dir.Write("long.jpg", "keep");
  std::string blob("0x20\0\0\3\0\3\0\0\0", 12);
  const unsigned char body[] = {0x11, 0, 0, 0, 0x21, 0x01, 0, 0};  // archive, temporary, read-only
  blob.append(reinterpret_cast<const char*>(body), sizeof body);
  blob.append(640, '\0');
  ASSERT_EQ(setxattr(f.c_str(), "user.DOSATTRIB", blob.data(), blob.size(), 0), 0);
  EXPECT_EQ(FileGetAttr(f), 0x121);
  SetLastError(0);
  EXPECT_EQ(FileOpen(f, fmOpenReadWrite | fmShareExclusive), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadAll(f), "keep");
}

TEST(FsFileTest, WriteBitsAloneMakeAFileReadOnly) {
  test::TempDir dir;
  const std::string f = dir.Write("a", "keep");
  ASSERT_EQ(chmod(f.c_str(), 0444), 0);
  EXPECT_EQ(FileGetAttr(f), 0x21);
  EXPECT_EQ(FileOpen(f, fmOpenReadWrite), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFile(f));
}

TEST_P(VolumeTest, DirectoriesFifosAndMissingFiles) {
  const std::string d = vol->Mkdir("sub");
  EXPECT_EQ(FileOpen(d, fmOpenRead), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  const THandle dh = CreateFileA(d, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | std::uint32_t{FILE_ATTRIBUTE_NORMAL});
  ASSERT_NE(dh, INVALID_HANDLE_VALUE);
  char c;
  EXPECT_EQ(FileRead(dh, &c, 1), -1);
  // A second shared open of the directory works, an unshared one does not.
  const THandle dh2 = CreateFileA(d, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_EQ(FileSizeAtOpen(dh2), -1);
  EXPECT_NE(dh2, INVALID_HANDLE_VALUE);
  CloseHandle(dh2);
  EXPECT_EQ(CreateFileA(d, GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(CloseHandle(dh));
  EXPECT_FALSE(CloseHandle(dh));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  const std::string fifo = *vol / "pipe";
  if (mkfifo(fifo.c_str(), 0644) == 0) {
    // Neither blocks nor opens: no caller means a FIFO.
    EXPECT_EQ(FileOpen(fifo, fmOpenRead), INVALID_HANDLE_VALUE);
    EXPECT_EQ(FileOpen(fifo, fmOpenReadWrite), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(FileOpen(*vol / "missing", fmOpenRead), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FileSeek(12345, 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_P(VolumeTest, CreateDispositions) {
  const std::string f = *vol / "new.txt";
  THandle h = CreateFileA(f, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(FileWrite(h, "abc", 3), 3);
  CloseHandle(h);
  EXPECT_EQ(CreateFileA(f, GENERIC_WRITE, 0, CREATE_NEW, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  h = CreateFileA(f, GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(ReadAll(f), "abc");
  h = CreateFileA(f, GENERIC_WRITE, 0, TRUNCATE_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(FileSizeAtOpen(h), 0);  // the length the opening left, not the one it found
  CloseHandle(h);
  EXPECT_EQ(ReadAll(f), "");
}

// ---- times ---------------------------------------------------------------------------------

TEST_P(VolumeTest, ThreeStampsRoundTripToTheTick) {
  const std::string f = vol->Write("t.jpg", "x");
  const std::string d = vol->Mkdir("dir");
  for (const std::string& path : {f, d}) {
    SCOPED_TRACE(path);
    const THandle h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const FILETIME c = 125911584001234567ULL, a = 133000000007654321ULL, w = 132000000000000001ULL;
    ASSERT_TRUE(SetFileTime(h, &c, &a, &w));
    FILETIME rc = 0, ra = 0, rw = 0;
    ASSERT_TRUE(GetFileTime(h, &rc, &ra, &rw));
    EXPECT_EQ(rc, c);
    EXPECT_EQ(ra, a);
    EXPECT_EQ(rw, w);
    // Only the write stamp: the other two stay exactly as they were.
    const FILETIME w2 = 134000000009999999ULL;
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &w2));
    ASSERT_TRUE(GetFileTime(h, &rc, &ra, &rw));
    EXPECT_EQ(rc, c);
    EXPECT_EQ(ra, a);
    EXPECT_EQ(rw, w2);
    CloseHandle(h);

    // What other programs see: mtime and atime to the nanosecond.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1755526400);
    EXPECT_EQ(st.st_mtim.tv_nsec, 999999900);
    EXPECT_EQ(st.st_atim.tv_sec, 1655526400);
    EXPECT_EQ(st.st_atim.tv_nsec, 765432100);
    if (Ntfs()) {
      const auto times = RawXattr(path, "system.ntfs_times");
      ASSERT_TRUE(times);
      std::uint64_t stored[3];
      std::memcpy(stored, times->data(), 24);
      EXPECT_EQ(stored[0], 125911584001234567ULL);
      EXPECT_EQ(stored[1], 134000000009999999ULL);
      EXPECT_EQ(stored[2], 133000000007654321ULL);
    } else {
      // Samba's level-3 blob with the creation time, and the attribute word the entry had.
      const std::string blob(path == f ? "0x20\0\0\3\0\3\0\0\0\x11\0\0\0\x20\0\0\0" : "0x10\0\0\3\0\3\0\0\0\x11\0\0\0\x10\0\0\0", 20);
      const auto value = RawXattr(path, "user.DOSATTRIB");
      ASSERT_TRUE(value);
      ASSERT_EQ(value->size(), 56u);
      EXPECT_EQ(value->substr(0, 20), blob);
      std::uint64_t created = 0;
      std::memcpy(&created, value->data() + 40, 8);
      EXPECT_EQ(created, 125911584001234567ULL);
    }
  }
}

TEST_P(VolumeTest, SetFileTimeNeedsWriteAccess) {
  const std::string f = vol->Write("t.jpg", "x");
  const THandle h = FileOpen(f, fmOpenRead | fmShareDenyNone);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const FILETIME w = 132000000000000000ULL;
  EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &w));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  FILETIME rw = 0;
  EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &rw));
  EXPECT_NE(rw, w);
  FileClose(h);
}

TEST(FsFileTest, CreationTimeSurvivesAttributeChanges) {
  test::TempDir dir;
  const std::string f = dir.Write("a", "x");
  const THandle h = FileOpen(f, fmOpenReadWrite);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const FILETIME c = 116444736000000000ULL;  // 1970-01-01
  ASSERT_TRUE(SetFileTime(h, &c, nullptr, nullptr));
  FileClose(h);
  ASSERT_EQ(FileSetAttr(f, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), 0);
  ASSERT_EQ(FileSetAttr(f, FILE_ATTRIBUTE_ARCHIVE), 0);
  const THandle r = FileOpen(f, fmOpenRead);
  FILETIME rc = 0;
  ASSERT_TRUE(GetFileTime(r, &rc, nullptr, nullptr));
  EXPECT_EQ(rc, 116444736000000000ULL);
  FileClose(r);
}

// A look offered to the next opening serves that handle's first read of the stamps only when the
// opening reaches the inode looked at; any opening ends the offer.
TEST(FsFileTest, AnOfferedLookServesOnlyTheNextOpeningOfItsFile) {
  test::TempDir dir;
  const std::string a = dir.Write("a", "x");
  const std::string b = dir.Write("b", "y");
  auto lastWrite = [](const std::string& path) {
    const THandle h = FileOpen(path, fmOpenRead);
    FILETIME w = 0;
    EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &w));
    FileClose(h);
    return w;
  };
  const FILETIME realA = lastWrite(a), realB = lastWrite(b);
  EntryState look;
  ASSERT_TRUE(CaptureEntryState(a, kCaptureStat, &look));
  look.mtime.sec -= 3600;  // what the offer says differs from the disk, so its use shows
  const FILETIME offered = realA - 3600ULL * 10'000'000ULL;

  OfferLookToNextOpen(look);
  EXPECT_EQ(lastWrite(a), offered);
  EXPECT_EQ(lastWrite(a), realA);  // served once
  OfferLookToNextOpen(look);
  EXPECT_EQ(lastWrite(b), realB);  // another file: not used, and the offer is gone
  EXPECT_EQ(lastWrite(a), realA);

  // What stands at the name when it is opened decides, not what the offer saw there: another file,
  // a link (followed as the link rule allows), a FIFO (refused, and opening it does not block), or
  // nothing.
  const std::string moved = dir / "a.moved";
  ASSERT_EQ(rename(a.c_str(), moved.c_str()), 0);
  ASSERT_EQ(link(b.c_str(), a.c_str()), 0);
  OfferLookToNextOpen(look);
  EXPECT_EQ(lastWrite(a), realB);
  ASSERT_EQ(unlink(a.c_str()), 0);
  ASSERT_EQ(symlink("b", a.c_str()), 0);
  OfferLookToNextOpen(look);
  EXPECT_EQ(lastWrite(a), realB);
  ASSERT_EQ(unlink(a.c_str()), 0);
  ASSERT_EQ(mkfifo(a.c_str(), 0644), 0);
  OfferLookToNextOpen(look);
  SetLastError(0);
  EXPECT_EQ(FileOpen(a, fmOpenReadWrite | fmShareExclusive), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_EQ(unlink(a.c_str()), 0);
  OfferLookToNextOpen(look);
  EXPECT_EQ(FileOpen(a, fmOpenRead), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// ---- attributes ----------------------------------------------------------------------------

TEST_P(VolumeTest, SetAttributesIsTheExactMask) {
  struct Case {
    bool dir;
    int mask;
    int expected;
  };
  const Case cases[] = {
      {false, 0x01, 0x01},   {false, 0x02, 0x02}, {false, 0x27, 0x27}, {false, 0x20, 0x20},
      {false, 0x00, 0x80},   {false, 0x80, 0x80}, {false, 0x7FFF, 0x3127},
      {true, 0x06, 0x16},    {true, 0x01, 0x11},  {true, 0x00, 0x10},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.dir ? "dir " : "file ") << std::hex << c.mask);
    const std::string name = "e" + std::to_string(n++);
    // Two bytes at least: ntfs-3g shows a System file of one byte as a socket.
    const std::string p = c.dir ? vol->Mkdir(name) : vol->Write(name, "xy");
    ASSERT_EQ(FileSetAttr(p, 0x07), 0);  // something to clear first
    ASSERT_EQ(FileSetAttr(p, c.mask), 0);
    EXPECT_EQ(FileGetAttr(p), c.expected);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    if (!Ntfs()) {
      // Read-only files lose their write bits (so other programs see it); directories keep them.
      const bool readOnlyFile = !c.dir && (c.expected & 1);
      EXPECT_EQ((st.st_mode & 0222) == 0, readOnlyFile);
    }
  }
  // A read-only directory is not enforced: files can still be made in it.
  const std::string d = vol->Mkdir("rodir");
  ASSERT_EQ(FileSetAttr(d, FILE_ATTRIBUTE_READONLY), 0);
  const THandle h = CreateFileA(d + "/inside", GENERIC_WRITE, 0, CREATE_NEW, 0);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST_P(VolumeTest, AttributeWordOfUntouchedEntries) {
  const std::string f = vol->Write("plain.jpg");
  const std::string dot = vol->Write(".hidden");
  const std::string d = vol->Mkdir("d");
  EXPECT_EQ(FileGetAttr(f), 0x20);
  EXPECT_EQ(FileGetAttr(d), Ntfs() ? 0x30 : 0x10);
  if (!Ntfs()) {
    EXPECT_EQ(FileGetAttr(dot), 0x22);
  }
  const std::string link = *vol / "link";
  if (symlink(f.c_str(), link.c_str()) == 0) {
    EXPECT_EQ(FileGetAttr(link), 0x400);
    EXPECT_NE(FileSetAttr(link, FILE_ATTRIBUTE_HIDDEN), 0);
    EXPECT_EQ(FileGetAttr(f), 0x20);
  }
  const std::string fifo = *vol / "fifo";
  if (mkfifo(fifo.c_str(), 0644) == 0) {
    EXPECT_EQ(FileGetAttr(fifo), 0x40);
    EXPECT_NE(FileSetAttr(fifo, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), 0);
    // ntfs-3g keeps a FIFO as an empty file marked System, the very state System gives an empty
    // file there: losing the mark makes it the empty file it is on the volume.
    EXPECT_EQ(FileSetAttr(fifo, FILE_ATTRIBUTE_HIDDEN) == 0, Ntfs());
  }
  EXPECT_EQ(FileGetAttr(*vol / "missing"), -1);
  EXPECT_EQ(FileSetAttr(*vol / "missing", 0x20), static_cast<int>(ERROR_FILE_NOT_FOUND));
}

TEST(FsFileTest, HiddenDotFileCanBeUnhidden) {
  test::TempDir dir;
  const std::string f = dir.Write(".profile");
  EXPECT_EQ(FileGetAttr(f), 0x22);
  ASSERT_EQ(FileSetAttr(f, FILE_ATTRIBUTE_ARCHIVE), 0);
  EXPECT_EQ(FileGetAttr(f), 0x20);
  // Never written on NTFS, only here: Samba's blob.
  EXPECT_EQ(RawXattr(f, "user.DOSATTRIB")->substr(0, 5), std::string("0x20\0", 5));
}

TEST_P(VolumeTest, EnumerationSeesWhatTheHandlesWrote) {
  const std::string f = vol->Write("e.jpg", "xy");  // System would make one byte a socket on NTFS
  const THandle h = FileOpen(f, fmOpenReadWrite);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const FILETIME c = 125911584001234567ULL, a = 133000000007654321ULL, w = 132000000000000001ULL;
  ASSERT_TRUE(SetFileTime(h, &c, &a, &w));
  FileClose(h);
  ASSERT_EQ(FileSetAttr(f, 0x07), 0);
  struct stat st {};
  ASSERT_EQ(lstat(f.c_str(), &st), 0);
  const EntryInfo info = ReadEntryInfo(f, st);
  EXPECT_EQ(info.attributes, 0x07u);
  EXPECT_EQ(EntryAttributes(f, st), 0x07u);
  EXPECT_EQ(info.creation, 125911584001234567ULL);
  EXPECT_EQ(info.lastAccess, 133000000007654321ULL);
  EXPECT_EQ(info.lastWrite, 132000000000000001ULL);
}

// Setting read-only takes the write bits and clearing it gives back exactly those, for files of
// ours and of another user; without a record of them (made read-only by another program) the
// owner's bit and those of the classes that may read come back, less the umask.
TEST(FsFileTest, ReadOnlyRoundTripGivesBackTheWriteBitsItTook) {
  struct Case {
    mode_t start;
    bool otherOwner;  // owned by uid 1234 (needs root)
    bool external;    // made read-only by chmod, not by us
    mode_t readOnly, cleared;
    const char* planted = nullptr;  // a record someone else wrote on the read-only file
  };
  // A record grants no write to others, and none but the owner's on a set-id file, whoever wrote it.
  const Case cases[] = {
      {0664, false, false, 0444, 0664}, {0600, false, false, 0400, 0600}, {0666, false, false, 0444, 0664},
      {0620, false, false, 0400, 0620}, {0664, true, false, 0444, 0664},  {0600, true, false, 0400, 0600},
      {0444, false, true, 0444, 0664},  {0440, false, true, 0440, 0660},  {0400, false, true, 0400, 0600},
      {0444, true, true, 0444, 0664, "222"}, {04555, true, true, 04555, 04755, "222"},
      {02555, false, true, 02555, 02755, "022"}, {0444, false, true, 0444, 0644, "002"},
  };
  const mode_t oldMask = umask(002);
  test::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.start << (c.otherOwner ? " other owner" : "")
                                      << (c.external ? " made read-only elsewhere" : "")
                                      << (c.planted ? " planted record " : "") << (c.planted ? c.planted : ""));
    if (c.otherOwner && geteuid() != 0) continue;
    const std::string f = dir.Write("f" + std::to_string(n++), "x");
    // The owner first: a change of owner takes the set-id bits away.
    if (c.otherOwner) {
      ASSERT_EQ(chown(f.c_str(), 1234, 1234), 0);
    }
    ASSERT_EQ(chmod(f.c_str(), c.start), 0);
    struct stat st {};
    if (!c.external) {
      ASSERT_EQ(FileSetAttr(f, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 0);
      ASSERT_EQ(FileSetAttr(f, FILE_ATTRIBUTE_READONLY), 0);  // rewritten while read-only
      ASSERT_EQ(lstat(f.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.readOnly);
    }
    if (c.planted) {
      ASSERT_EQ(setxattr(f.c_str(), "user.velloran.writebits", c.planted, std::strlen(c.planted), 0), 0);
    }
    EXPECT_EQ(FileGetAttr(f), c.external ? 0x21 : 0x01);
    ASSERT_EQ(FileSetAttr(f, FILE_ATTRIBUTE_ARCHIVE), 0);
    ASSERT_EQ(lstat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.cleared);
    EXPECT_EQ(FileGetAttr(f), 0x20);
    EXPECT_FALSE(RawXattr(f, "user.velloran.writebits"));
  }
  umask(oldMask);
  // The record is kept on the file itself while it is read-only.
  const std::string f = dir.Write("kept", "x");
  ASSERT_EQ(chmod(f.c_str(), 0664), 0);
  ASSERT_EQ(FileSetAttr(f, FILE_ATTRIBUTE_READONLY), 0);
  EXPECT_EQ(RawXattr(f, "user.velloran.writebits"), "220");
}

// With Samba's xattr present its word decides read-only, as Samba reads it: a Windows client that
// cleared read-only over a share changed only the xattr, and the file is writable again here.
TEST(FsFileTest, StoredWordThatIsNotReadOnlyWinsOverTheMode) {
  test::TempDir dir;
  const std::string f = dir.Write("shared.jpg", "x");
  const std::string blob = BuildDosAttrib(FILE_ATTRIBUTE_ARCHIVE, 0);
  ASSERT_EQ(setxattr(f.c_str(), kDosAttribName, blob.data(), blob.size(), 0), 0);
  ASSERT_EQ(chmod(f.c_str(), 0444), 0);
  EXPECT_EQ(FileGetAttr(f), 0x20);
  TSearchRec rec;
  ASSERT_EQ(FindFirst(dir / "*.jpg", faAnyFile, rec), 0);
  EXPECT_EQ(rec.Attr, 0x20);
  FindClose(rec);
  if (geteuid() == 0) {
    // The layer no longer refuses it; only the kernel's own permission check is left (root passes).
    const THandle h = FileOpen(f, fmOpenReadWrite);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const FILETIME w = 132000000000000000ULL;
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &w));
    FileClose(h);
  }
  // Without the xattr the missing write bits make it read-only again.
  ASSERT_EQ(removexattr(f.c_str(), kDosAttribName), 0);
  EXPECT_EQ(FileGetAttr(f), 0x21);
}

// An ordinary user who owns a file can make it read-only and back, although the kernel refuses a
// user xattr on a file without write permission: the layer gives u+w for that moment.
TEST(FsFileTest, OwnerWithoutRootTogglesReadOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an ordinary user";
  test::TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
  const std::string f = dir.Write("mine.jpg", "x");
  ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    if (FileSetAttr(f, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN) != 0) _exit(11);
    if (FileGetAttr(f) != 0x03) _exit(12);
    if (FileSetAttr(f, FILE_ATTRIBUTE_READONLY) != 0) _exit(13);  // rewriting while read-only
    if (FileGetAttr(f) != 0x01) _exit(14);
    if (FileOpen(f, fmOpenReadWrite) != INVALID_HANDLE_VALUE) _exit(15);
    if (FileSetAttr(f, FILE_ATTRIBUTE_ARCHIVE) != 0) _exit(16);
    if (FileGetAttr(f) != 0x20) _exit(17);
    const THandle h = FileOpen(f, fmOpenReadWrite);
    if (h == INVALID_HANDLE_VALUE) _exit(18);
    const FILETIME c = 125911584001234567ULL;
    if (!SetFileTime(h, &c, nullptr, nullptr)) _exit(19);
    FileClose(h);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- deletion ------------------------------------------------------------------------------

TEST_P(VolumeTest, DeleteFileRefusesDirectoriesAndLockedFilesAndRemovesLinksOnly) {
  const std::string d = vol->Mkdir("d");
  EXPECT_FALSE(DeleteFile(d));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(DirectoryExists(d));

  const std::string f = vol->Write("target", "data");
  const std::string link = *vol / "link";
  if (symlink(f.c_str(), link.c_str()) == 0) {
    EXPECT_TRUE(DeleteFile(link));
    EXPECT_FALSE(FileExists(link));
    EXPECT_EQ(ReadAll(f), "data");
  }

  const THandle h = FileOpen(f, fmOpenRead | fmShareDenyWrite);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFile(f));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  FileClose(h);
  EXPECT_TRUE(DeleteFile(f));
  EXPECT_FALSE(FileExists(f));
  EXPECT_FALSE(DeleteFile(f));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace velloran
