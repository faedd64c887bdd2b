// One table of volumes users have (ext4, tmpfs, NTFS, and the exFAT and FAT of camera cards) and
// what each gives for case-only renames, the time-stamp rules and the attribute sets, through the
// platform layer, the file step, the run and the directory pass.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <vector>

#include "engine/batch_run.h"
#include "engine/file_stamps.h"
#include "photo/texif.h"
#include "platform/datetime.h"
#include "platform/fs/fs.h"
#include "tests/engine/fake_run_host.h"
#include "tests/photo/jpeg_fixture.h"
#include "tests/platform/fs/ntfs_volume.h"

namespace velloran {
namespace {

using test::ReadAll;
using test::TestVolume;

// The attribute sets of the table, each on a fresh entry.
struct AttributeCase {
  const char* name;
  bool dir;
  int mask;
};
constexpr AttributeCase kAttributeCases[] = {
    {"file archive", false, 0x20}, {"file hidden", false, 0x22},  {"file system", false, 0x24},
    {"file read-only", false, 0x21}, {"folder none", true, 0x00}, {"folder hidden", true, 0x02},
};

struct VolumeRow {
  const char* kind;
  bool folderRenamed;      // a folder with a file in it; fusefat would empty it
  bool twinRenamed;        // "a.jpg" to "B.JPG" beside "b.jpg": another name, or the same one
  bool createAloneStored;  // ckCreate alone changes a file and a folder
  std::array<int, 6> attributeResult;  // FileSetAttr for kAttributeCases
  std::array<int, 6> attributeWord;    // FileGetAttr afterwards
  bool timesSet;           // fusefat would store them a month early: refused there
  bool writeOpens;         // a file that does not read as read-only opens for writing
};

constexpr VolumeRow kRows[] = {
    {"native", true, true, true, {0, 0, 0, 0, 0, 0}, {0x20, 0x22, 0x24, 0x21, 0x10, 0x12}, true, true},
    {"tmpfs", true, true, true, {0, 0, 0, 0, 0, 0}, {0x20, 0x22, 0x24, 0x21, 0x10, 0x12}, true, true},
    {"ntfs", true, true, true, {0, 0, 0, 0, 0, 0}, {0x20, 0x22, 0x24, 0x21, 0x10, 0x12}, true, true},
    // No user xattrs: only what an entry already reads as can be set; exfat-fuse accepts a chmod and
    // keeps nothing, fusefat has none, so read-only cannot be kept either.
    {"exfat", true, false, false, {0, 50, 50, 50, 0, 50}, {0x20, 0x20, 0x20, 0x20, 0x10, 0x10}, true, true},
    // fusefat also shows no file as read-only (a camera's protected photo among them): a file never
    // opens for writing there.
    {"fat", false, false, false, {0, 50, 50, 50, 0, 50}, {0x20, 0x20, 0x20, 0x20, 0x10, 0x10}, false, false},
};

void PrintTo(const VolumeRow& row, std::ostream* os) { *os << row.kind; }

// 2020-06-15 08:00:00 UTC, whole seconds so that FAT's two-second stamps hold it.
constexpr std::int64_t kStartSeconds = 1592208000;
constexpr FILETIME kStart = 132366816000000000ULL;

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void SetStart(const std::string& path) {
  const timespec times[2] = {{kStartSeconds, 0}, {kStartSeconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

FILETIME LastWrite(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

class VolumeTable : public ::testing::TestWithParam<VolumeRow> {
 protected:
  void SetUp() override {
    // Before the mount: the FAT servers keep local time in their own zone.
    setenv("TZ", "UTC", 1);
    tzset();
    SetClock([] { return UtcInstant{1766196000, 0}; });
    vol = std::make_unique<TestVolume>(GetParam().kind);
    if (!vol->Unavailable().empty()) GTEST_SKIP() << GetParam().kind << " volume: " << vol->Unavailable();
    root = vol->Mkdir("t");
  }
  void TearDown() override {
    ResetClock();
    unsetenv("TZ");
    tzset();
  }
  std::string At(const std::string& name) const { return root + "/" + name; }
  std::unique_ptr<TestVolume> vol;
  std::string root;
};

INSTANTIATE_TEST_SUITE_P(Volumes, VolumeTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.kind); });

TEST_P(VolumeTable, CaseOnlyRenamesAndCaseTwins) {
  vol->Write("t/P.JPG", "photo");
  vol->Mkdir("t/photos");
  vol->Write("t/photos/inside.txt", "inside");
  EXPECT_TRUE(RenameFile(At("P.JPG"), At("P.jpg")));
  EXPECT_EQ(RenameFile(At("photos"), At("Photos")), GetParam().folderRenamed);
  const char* folder = GetParam().folderRenamed ? "Photos" : "photos";
  // The new spellings are the ones on disk, nothing is left under a temporary name.
  EXPECT_EQ(Names(root), (std::vector<std::string>{"P.jpg", folder}));
  EXPECT_EQ(ReadAll(At("P.jpg")), "photo");
  EXPECT_EQ(ReadAll(At(folder) + "/inside.txt"), "inside");
  // An empty folder is renamed everywhere.
  vol->Mkdir("t/empty");
  EXPECT_TRUE(RenameFile(At("empty"), At("Empty")));
  EXPECT_EQ(Names(root), (std::vector<std::string>{"Empty", "P.jpg", folder}));

  vol->Write("t/a.jpg", "A");
  vol->Write("t/b.jpg", "B");
  SetLastError(0);
  EXPECT_EQ(RenameFile(At("a.jpg"), At("B.JPG")), GetParam().twinRenamed);
  if (!GetParam().twinRenamed) {
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadAll(At("a.jpg")), "A");
  }
  EXPECT_EQ(ReadAll(At("b.jpg")), "B");
}

// The temporary name of a two-step case-only rename cannot be foreseen: the names this process would
// once have used, planted in advance, do not stop it.
TEST_P(VolumeTable, CaseOnlyRenameIsNotStoppedByPlantedTemporaryNames) {
  std::vector<std::string> expected{"P.jpg"};
  for (int i = 0; i < 100; ++i) {
    expected.push_back(".velloran-case-" + std::to_string(getpid()) + "-" + std::to_string(i));
    vol->Write("t/" + expected.back(), "");
  }
  vol->Write("t/P.JPG", "photo");
  EXPECT_TRUE(RenameFile(At("P.JPG"), At("P.jpg")));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(root), expected);
  EXPECT_EQ(ReadAll(At("P.jpg")), "photo");
}

TEST_P(VolumeTable, TimeStampRules) {
  StampControls timeAlone;
  timeAlone.chkTime = true;
  timeAlone.dtpTime = EncodeDate(2000, 1, 1) + EncodeTime(10, 20, 30, 0);
  StampControls modify;
  modify.ckModify = true;
  modify.dtModify = EncodeDate(2019, 3, 4);
  StampControls create;
  create.ckCreate = true;
  create.dtCreate = EncodeDate(2018, 1, 2);
  struct Case {
    const char* name;
    StampControls controls;
    bool result;
    FILETIME lastWrite;
  };
  const bool c = GetParam().createAloneStored;
  const bool t = GetParam().timesSet;
  const Case cases[] = {
      {"chkTime alone", timeAlone, t, t ? 132366900300000000ULL : kStart},  // 2020-06-15 10:20:30
      {"ckModify", modify, t, t ? 131961600000000000ULL : kStart},           // 2019-03-04 08:00:00
      {"ckCreate alone", create, c, kStart},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string f = vol->Write("t/p" + std::to_string(n++) + ".jpg", "content");
    SetStart(f);
    EXPECT_EQ(ChangeFileTimes(f, k.controls), k.result);
    EXPECT_EQ(LastWrite(f), k.lastWrite);
    EXPECT_EQ(ReadAll(f), "content");
  }
}

TEST_P(VolumeTable, AttributeSets) {
  for (std::size_t i = 0; i < std::size(kAttributeCases); ++i) {
    const AttributeCase& k = kAttributeCases[i];
    SCOPED_TRACE(k.name);
    const std::string name = "e" + std::to_string(i);
    // ntfs-3g reads a tiny system file as an Interix special file: give it some content.
    const std::string p = k.dir ? vol->Mkdir("t/" + name) : vol->Write("t/" + name, "sixteen bytes...");
    EXPECT_EQ(FileSetAttr(p, k.mask), GetParam().attributeResult[i]);
    EXPECT_EQ(FileGetAttr(p), GetParam().attributeWord[i]);
    // Whatever the volume keeps, the entry can still be written and renamed afterwards unless it
    // became read-only.
    if (!k.dir && !(GetParam().attributeWord[i] & FILE_ATTRIBUTE_READONLY)) {
      const THandle h = FileOpen(p, fmOpenWrite);
      EXPECT_EQ(h != INVALID_HANDLE_VALUE, GetParam().writeOpens);
      if (h != INVALID_HANDLE_VALUE) FileClose(h);
    }
  }
}

// The run's file loop and the directory pass: ".JPG" to ".jpg" and "photos" to "Photos" with a new
// last-write date, then the creation date alone.
TEST_P(VolumeTable, RunAndDirectoryPass) {
  vol->Write("t/P1.JPG", "one");
  vol->Write("t/P2.JPG", "two");
  vol->Mkdir("t/photos");
  vol->Write("t/photos/inside.jpg", "inside");
  vol->Mkdir("t/keep");
  for (const char* name : {"P1.JPG", "P2.JPG", "photos", "keep"}) SetStart(At(name));
  test::FakeRunHost host;
  host.folder = root;
  host.files.Append(At("P1.JPG"));
  host.files.Append(At("P2.JPG"));
  host.dirs.Append(At("photos"));
  host.dirs.Append(At("keep"));
  host.fields.oldExt = ".JPG";
  host.fields.newExt = ".jpg";
  host.op = NameOperation::Replace;
  host.fields.repOrg = "photos";
  host.fields.repNew = "Photos";
  // With the time box the new stamp does not depend on what a rename did to the old one (fusefat
  // gives a renamed entry the current time).
  host.stamps.ckModify = true;
  host.stamps.dtModify = EncodeDate(2019, 3, 4);
  host.stamps.chkTime = true;
  host.stamps.dtpTime = EncodeTime(8, 0, 0, 0);
  host.dirPass = true;
  RunBatch(host);
  const bool t = GetParam().timesSet;
  EXPECT_EQ(host.changeCount, 2);
  // "photos" keeps its name on fusefat, and there it takes no stamp either.
  EXPECT_EQ(host.dirChangeCount, t ? 2 : 0);
  const char* folder = GetParam().folderRenamed ? "Photos" : "photos";
  EXPECT_EQ(Names(root), GetParam().folderRenamed ? (std::vector<std::string>{"P1.jpg", "P2.jpg", "Photos", "keep"})
                                                  : (std::vector<std::string>{"P1.jpg", "P2.jpg", "keep", "photos"}));
  EXPECT_EQ(ReadAll(At("P1.jpg")), "one");
  EXPECT_EQ(ReadAll(At(folder) + "/inside.jpg"), "inside");
  // 2019-03-04 08:00:00, or on fusefat the folders' old stamps (its renames give a file the time
  // of the rename).
  for (const char* name : {"P1.jpg", "P2.jpg", folder, "keep"}) {
    SCOPED_TRACE(name);
    if (t) {
      EXPECT_EQ(LastWrite(At(name)), 131961600000000000ULL);
    } else {
      EXPECT_NE(LastWrite(At(name)), 131961600000000000ULL);
    }
  }
  if (!t) {
    EXPECT_EQ(LastWrite(At("keep")), kStart);
  }

  test::FakeRunHost again;
  again.folder = root;
  again.files.Append(At("P1.jpg"));
  again.dirs.Append(At("keep"));
  again.stamps.ckCreate = true;
  again.stamps.dtCreate = EncodeDate(2018, 1, 2);
  again.dirPass = true;
  RunBatch(again);
  const int expected = GetParam().createAloneStored ? 1 : 0;
  EXPECT_EQ(again.changeCount, expected);
  EXPECT_EQ(again.dirChangeCount, expected);
  if (t) {
    EXPECT_EQ(LastWrite(At("P1.jpg")), 131961600000000000ULL);
    EXPECT_EQ(LastWrite(At("keep")), 131961600000000000ULL);
  }
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

using test::NtfsVolume;
using test::OnPath;
using test::RunOutput;
using test::RunQuiet;
using test::TempDir;

// The NTFS attribute word as ntfs-3g stores it.
std::uint32_t NtfsWord(const std::string& path) {
  unsigned char b[4] = {};
  EXPECT_EQ(lgetxattr(path.c_str(), "system.ntfs_attrib", b, sizeof b), 4) << path;
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The entry's type once the kernel has taken in a change of it (its first look after one fails).
mode_t TypeOf(const std::string& path) {
  struct stat st {};
  for (int look = 0; look < 3; ++look)
    if (lstat(path.c_str(), &st) == 0) return st.st_mode & S_IFMT;
  return 0;
}

// ntfs-3g shows a file marked System as an Interix FIFO (no byte), socket (one byte), device or
// link (Interix's header): such a file is refused System and stays a regular file; one already
// turned into a FIFO or socket that way is given back its plain word.
TEST(NtfsSystemFiles, NeverTurnARegularFileIntoASpecialOne) {
  const NtfsVolume vol;
  if (!vol.Unavailable().empty()) GTEST_SKIP() << vol.Unavailable();
  struct Case {
    const char* name;
    std::string content;
    int result;
  };
  const Case cases[] = {
      {"empty", "", ERROR_ACCESS_DENIED},
      {"one byte", "x", ERROR_ACCESS_DENIED},
      {"Interix link header", std::string("IntxLNK\1/\0e\0t\0c\0", 16), ERROR_ACCESS_DENIED},
      {"Interix device header", std::string("IntxCHR\0\1\0\0\0\0\0\0\0\3\0\0\0\0\0\0\0", 24),
       ERROR_ACCESS_DENIED},
      {"two bytes", "xy", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = vol.Root() + "/" + c.name;
    std::ofstream(p, std::ios::binary) << c.content;
    EXPECT_EQ(FileSetAttr(p, 0x24), c.result);
    EXPECT_EQ(TypeOf(p), S_IFREG);
    EXPECT_EQ(NtfsWord(p), c.result == 0 ? 0x24u : 0x20u);
    EXPECT_EQ(ReadAll(p), c.content);
  }
  // Marked System by another program: a FIFO and a socket; clearing the mark is the one change
  // they take.
  for (const std::string content : {"", "x"}) {
    SCOPED_TRACE(content.size());
    const std::string p = vol.Root() + "/marked" + std::to_string(content.size());
    std::ofstream(p, std::ios::binary) << content;
    const unsigned char system[4] = {0x24, 0, 0, 0};
    ASSERT_EQ(setxattr(p.c_str(), "system.ntfs_attrib", system, 4, 0), 0);
    ASSERT_EQ(TypeOf(p), content.empty() ? S_IFIFO : S_IFSOCK);
    EXPECT_EQ(FileSetAttr(p, 0x26), ERROR_ACCESS_DENIED);
    EXPECT_EQ(FileSetAttr(p, 0x22), 0);
    EXPECT_EQ(TypeOf(p), S_IFREG);
    EXPECT_EQ(FileGetAttr(p), 0x22);
    EXPECT_EQ(ReadAll(p), content);
  }
}

// The letters of attribute flags in a peer's listing line, in a fixed order.
std::string Letters(const std::string& text) {
  std::string out;
  for (const char c : std::string("ASHR"))
    if (text.find(c) != std::string::npos) out += c;
  return out;
}

// Wine keeps read-only in the mode bits and writes hidden and system as bare hex text
// ("0x2"); what it sets reads the same here, and what is set here reads the same in Wine
// (`cmd /c attrib`).
TEST(PeerAttributes, WineReadsAndWritesTheSameAttributes) {
  if (!OnPath("wine")) GTEST_SKIP() << "wine is not installed (package wine)";
  const TempDir dir;
  setenv("WINEPREFIX", (dir / "prefix").c_str(), 1);
  setenv("WINEDEBUG", "-all", 1);
  setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto windowsName = [](std::string path) {
    for (char& c : path)
      if (c == '/') c = '\\';
    return "Z:" + path;
  };
  // Wine's attrib line: the flags, then the name.
  auto wineAttrib = [&](const std::vector<std::string>& flags, const std::string& path) {
    std::optional<std::string> out;
    for (const std::string& flag : flags) out = RunOutput({"wine", "cmd", "/c", "attrib", flag, windowsName(path)});
    out = RunOutput({"wine", "cmd", "/c", "attrib", windowsName(path)});
    if (!out) return std::string("wine failed");
    return Letters(out->substr(0, out->find("Z:")));
  };
  const std::string wineMade = dir.Write("wine.jpg", test::Jpeg({test::ExifApp1(test::Tiff({}))}));
  ASSERT_EQ(wineAttrib({"+r", "+h"}, wineMade), "AHR");
  EXPECT_EQ(FileGetAttr(wineMade), 0x03);
  TSearchRec rec;
  ASSERT_EQ(FindFirst(wineMade, 0x27, rec), 0);
  EXPECT_EQ(rec.Attr, 0x03);
  FindClose(rec);
  // A read-only file keeps its photo date, for root too.
  const std::string bytes = ReadAll(wineMade);
  TExif exif;
  EXPECT_FALSE(exif.WriteDateTimeOriginal(wineMade, "2024:02:29"));
  EXPECT_EQ(ReadAll(wineMade), bytes);
  EXPECT_EQ(wineAttrib({"-r"}, wineMade), "AH");
  EXPECT_EQ(FileGetAttr(wineMade), 0x02);

  const std::string ours = dir.Write("ours.txt", "text");
  ASSERT_EQ(FileSetAttr(ours, 0x27), 0);
  EXPECT_EQ(wineAttrib({}, ours), "ASHR");
  ASSERT_EQ(FileSetAttr(ours, 0x20), 0);
  EXPECT_EQ(wineAttrib({}, ours), "A");
  unsetenv("WINEPREFIX");
  unsetenv("WINEDEBUG");
  unsetenv("WINEDLLOVERRIDES");
}

// Samba keeps every attribute in its versioned blob and leaves the mode alone: its word is the
// truth, both ways (smbclient's `setmode` and `allinfo` against a real smbd on the loopback).
class SambaShare {
 public:
  SambaShare() {
    if (!OnPath("smbd") || !OnPath("smbclient")) {
      m_unavailable = "smbd or smbclient is not installed (packages samba, smbclient)";
      return;
    }
    m_share = m_dir.Mkdir("share");
    const std::string run = m_dir.Mkdir("run");
    // A port nobody listens on: one the kernel just gave out.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (probe < 0 || bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      m_unavailable = "no loopback port";
      if (probe >= 0) close(probe);
      return;
    }
    m_port = std::to_string(ntohs(addr.sin_port));
    close(probe);
    m_conf = m_dir.Write("smb.conf",
                         "[global]\nserver role = standalone server\nsmb ports = " + m_port +
                             "\ninterfaces = 127.0.0.1\nbind interfaces only = yes\ndisable netbios = yes\n"
                             "pid directory = " + run + "\nlock directory = " + run + "\nstate directory = " + run +
                             "\ncache directory = " + run + "\nprivate dir = " + run + "\nncalrpc dir = " + run +
                             "/ncalrpc\nlog file = " + run + "/log\nmap to guest = Bad User\nguest account = root\n"
                             "load printers = no\nprinting = bsd\nprintcap name = /dev/null\ndisable spoolss = yes\n"
                             "[share]\npath = " + m_share + "\nread only = no\nguest ok = yes\nforce user = root\n");
    m_pid = fork();
    if (m_pid == 0) {
      // A group of its own: smbd signals its whole group when it stops.
      setpgid(0, 0);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("smbd", "smbd", "-F", "--no-process-group", ("--configfile=" + m_conf).c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once a client gets an answer, within 20 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Client("ls") && std::chrono::steady_clock::now() < deadline) {
    }
    if (!Client("ls")) m_unavailable = "smbd did not start";
  }
  ~SambaShare() {
    if (m_pid > 0) {
      kill(-m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  const std::string& Unavailable() const { return m_unavailable; }
  const std::string& Folder() const { return m_share; }
  std::optional<std::string> Client(const std::string& commands) const {
    return RunOutput({"smbclient", "//127.0.0.1/share", "-p", m_port, "-N", "-s", m_conf, "-c", commands});
  }
  // The flags of allinfo's "attributes:" line.
  std::string Attributes(const std::string& name) const {
    const auto out = Client("allinfo " + name);
    if (!out) return "smbclient failed";
    const std::size_t at = out->find("attributes: ");
    return at == std::string::npos ? "none" : Letters(out->substr(at + 12, out->find(" (", at) - at - 12));
  }

 private:
  TempDir m_dir;
  std::string m_share, m_conf, m_port, m_unavailable;
  pid_t m_pid = -1;
};

TEST(PeerAttributes, SambaReadsAndWritesTheSameAttributes) {
  const SambaShare samba;
  if (!samba.Unavailable().empty()) GTEST_SKIP() << samba.Unavailable();
  const std::string theirs = samba.Folder() + "/theirs.txt";
  std::ofstream(theirs) << "text";
  ASSERT_TRUE(samba.Client("setmode theirs.txt +rh"));
  EXPECT_EQ(FileGetAttr(theirs), 0x03);
  ASSERT_TRUE(samba.Client("setmode theirs.txt -r"));
  EXPECT_EQ(FileGetAttr(theirs), 0x02);
  // With Samba's blob the word decides, whatever the mode says.
  ASSERT_EQ(chmod(theirs.c_str(), 0444), 0);
  EXPECT_EQ(FileGetAttr(theirs), 0x02);
  EXPECT_EQ(samba.Attributes("theirs.txt"), "H");

  const std::string ours = samba.Folder() + "/ours.txt";
  std::ofstream(ours) << "text";
  ASSERT_EQ(FileSetAttr(ours, 0x27), 0);
  EXPECT_EQ(samba.Attributes("ours.txt"), "ASHR");
  ASSERT_EQ(FileSetAttr(ours, 0x22), 0);
  EXPECT_EQ(samba.Attributes("ours.txt"), "AH");
}

// A FAT card image with files put on it by mtools, mounted with fusefat; mtools reads the image
// again, without any driver, as the check of what is on the card.
class FusefatCard {
 public:
  FusefatCard() {
    if (!OnPath("mkfs.vfat") || !OnPath("fusefat") || !OnPath("mcopy")) {
      m_unavailable = "mkfs.vfat, fusefat or mtools is not installed (packages dosfstools, fusefat, mtools)";
      return;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      m_unavailable = "FUSE cannot be used here: /dev/fuse is missing or not accessible";
      return;
    }
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    m_image = m_dir / "card.img";
    m_mount = m_dir.Mkdir("mnt");
    if (!RunQuiet({"truncate", "-s", "8M", m_image}) || !RunQuiet({"mkfs.vfat", m_image}))
      m_unavailable = "mkfs.vfat could not make a test image";
  }
  ~FusefatCard() {
    if (m_mounted) test::UnmountFuse(m_mount);
  }
  const std::string& Unavailable() const { return m_unavailable; }
  // Copies content onto the card as name (before the mount), with the given mtools attributes.
  bool Put(const std::string& name, const std::string& content, const std::string& attributes = {}) {
    const std::string local = m_dir.Write("put-" + name, content);
    const timespec old[2] = {{1592208000, 0}, {1592208000, 0}};  // 2020-06-15 08:00:00 UTC
    utimensat(AT_FDCWD, local.c_str(), old, 0);
    if (!RunQuiet({"mcopy", "-m", "-i", m_image, local, "::/" + name})) return false;
    return attributes.empty() || RunQuiet({"mattrib", "-i", m_image, attributes, "::/" + name});
  }
  bool Mount() {
    m_mounted = RunQuiet({"fusefat", "-o", "rw+", m_image, m_mount});
    return m_mounted;
  }
  void Unmount() {
    if (m_mounted) test::UnmountFuse(m_mount);
    m_mounted = false;
  }
  std::string At(const std::string& name) const { return m_mount + "/" + name; }
  // mtools' readings: the listing line of a file (name, size, date, time), the attributes, the
  // content, the bare names.
  std::string Listing(const std::string& name) const {
    const auto out = RunOutput({"mdir", "-i", m_image, "::/" + name});
    if (!out) return "missing";
    const std::string stem = name.substr(0, name.find('.')) + " ";
    for (std::size_t begin = 0; begin < out->size();) {
      const std::size_t end = out->find('\n', begin);
      const std::string line = out->substr(begin, end - begin);
      if (line.rfind(stem, 0) == 0) return line;
      if (end == std::string::npos) break;
      begin = end + 1;
    }
    return "no line";
  }
  std::string Attributes(const std::string& name) const {
    const auto out = RunOutput({"mattrib", "-i", m_image, "::/" + name});
    return out ? Letters(out->substr(0, out->find("::"))) : "missing";
  }
  std::string Content(const std::string& name) const {
    return RunOutput({"mtype", "-i", m_image, "::/" + name}).value_or("missing");
  }
  std::string Names() const { return RunOutput({"mdir", "-b", "-i", m_image, "::/"}).value_or("none"); }

 private:
  TempDir m_dir;
  std::string m_image, m_mount, m_unavailable;
  bool m_mounted = false;
};

// fusefat deletes a file renamed to a name beyond ASCII, stores times a month early as UTC and
// shows a camera's read-only photo as writable: on such a mount those renames and every time
// change are refused with access denied, a file never opens for writing (read-only cannot be
// ruled out), and mtools finds the card as it was.
TEST(FusefatCards, GuardedRenamesTimesAndReadOnlyAsMtoolsReadsThem) {
  FusefatCard card;
  if (!card.Unavailable().empty()) GTEST_SKIP() << card.Unavailable();
  const std::string photo = test::Jpeg({test::ExifApp1(test::Tiff({}))});
  ASSERT_TRUE(card.Put("keep.jpg", "keep"));
  ASSERT_TRUE(card.Put("stamp.jpg", "stamp"));
  ASSERT_TRUE(card.Put("protect.jpg", photo, "+r"));
  ASSERT_TRUE(card.Put("photo.jpg", "photo"));
  const std::string keepLine = card.Listing("keep.jpg"), stampLine = card.Listing("stamp.jpg");
  const std::string protectLine = card.Listing("protect.jpg");
  ASSERT_EQ(card.Attributes("protect.jpg"), "AR");
  if (!card.Mount()) GTEST_SKIP() << "fusefat could not mount the test image";

  SetLastError(0);
  EXPECT_FALSE(RenameFile(card.At("keep.jpg"), card.At("照片.jpg")));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(RenameFile(card.At("photo.jpg"), card.At("photo2.jpg")));
  StampControls modify;
  modify.ckModify = true;
  modify.dtModify = EncodeDate(2019, 3, 4);
  EXPECT_FALSE(ChangeFileTimes(card.At("stamp.jpg"), modify));
  TExif exif;
  EXPECT_FALSE(exif.WriteDateTimeOriginal(card.At("protect.jpg"), "2024:02:29"));
  SetLastError(0);
  EXPECT_EQ(FileOpen(card.At("photo2.jpg"), fmOpenReadWrite), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  card.Unmount();

  EXPECT_EQ(card.Names(), "::/keep.jpg\n::/stamp.jpg\n::/protect.jpg\n::/photo2.jpg\n");
  EXPECT_EQ(card.Listing("keep.jpg"), keepLine);
  EXPECT_EQ(card.Content("keep.jpg"), "keep");
  EXPECT_EQ(card.Listing("stamp.jpg"), stampLine);
  EXPECT_EQ(card.Listing("protect.jpg"), protectLine);
  EXPECT_EQ(card.Attributes("protect.jpg"), "AR");
  EXPECT_EQ(card.Content("protect.jpg"), photo);
  EXPECT_EQ(card.Content("photo2.jpg"), "photo");
}

}  // namespace
}  // namespace velloran
