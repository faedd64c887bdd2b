// No step acts through a link planted after an entry was listed. As root, in a tree owned by another
// user (uid 4242), that user replaces a listed file by a link to a victim file, or a listed folder's
// parent by a link to a victim folder: every step leaves the victim's bytes, mode, owner, times and
// xattrs as they were. Links whose owner could already change what they lead to are followed, as
// several accounts (uid switching) lay out their homes and team folders. The same tables run on the
// native volume and on NTFS (ntfs-3g, mounted with "permissions" so that the tree can belong to
// another uid).
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <grp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/batch_run.h"
#include "engine/dir_pass.h"
#include "engine/file_stamps.h"
#include "platform/fs/fs.h"
#include "platform/fs/safe_path.h"
#include "tests/engine/fake_run_host.h"
#include "tests/photo/jpeg_fixture.h"
#include "tests/platform/fs/ntfs_volume.h"

namespace velloran {
namespace {

using test::ReadAll;

constexpr uid_t kOther = 4242;
// The accounts of the link table: alice is kOther.
constexpr uid_t kAlice = kOther;
constexpr uid_t kBob = 4343;
constexpr uid_t kNobody = 65534;

// Everything a step could change on one entry, as text so that a failure shows what moved.
std::string Describe(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return path + ": missing\n";
  std::ostringstream out;
  out << path.substr(path.rfind('/') + 1) << " mode=" << std::oct << st.st_mode << std::dec
      << " uid=" << st.st_uid << " size=" << st.st_size << " mtime=" << st.st_mtim.tv_sec << "."
      << st.st_mtim.tv_nsec << " atime=" << st.st_atim.tv_sec << "." << st.st_atim.tv_nsec
      << " ctime=" << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec;
  char names[4096];
  const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  std::vector<std::string> xattrs = {"system.ntfs_attrib", "system.ntfs_times"};
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) xattrs.push_back(names + i);
  for (const auto& name : xattrs) {
    char value[1024];
    const ssize_t len = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    if (len < 0) continue;
    const std::string v(value, static_cast<std::size_t>(len));
    out << " " << name << "=" << v.size() << ":" << std::hash<std::string>{}(v);
  }
  out << "\n";
  return out.str();
}

// The victim folder, its photo and its inner folder, with the folder's names.
std::string DescribeVictim(const std::string& victim) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(victim)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  std::string out = Describe(victim) + Describe(victim + "/photo.jpg") + Describe(victim + "/inner");
  for (const auto& n : names) out += n + " ";
  return out;
}

std::string Photo() {
  return test::Jpeg({test::ExifApp1(test::Tiff(test::ExifBlock{}))});
}

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Owned by the other user, as what that user made would be.
void Give(const std::string& path, uid_t uid = kOther) { ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path; }

// Runs fn in a child process with the identity of uid (root stays root); its exit code, or -1.
int RunAs(uid_t uid, const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
      _exit(100);
    _exit(fn());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Controls that ask every step for a change: attributes, all three dates and the photo date.
StampControls AllSteps() {
  StampControls c;
  c.ckReadonly = c.ckHidden = true;
  c.chkExif = true;
  c.dtpExif = EncodeDate(2001, 1, 1);
  c.ckModify = c.ckCreate = c.ckAccess = true;
  c.dtModify = c.dtCreate = c.dtAccess = EncodeDate(2002, 2, 2);
  return c;
}

class SafeAccessTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the tree must belong to another uid";
    if (GetParam() == "ntfs") {
      m_ntfs = std::make_unique<test::NtfsVolume>("permissions");
      if (!m_ntfs->Unavailable().empty()) GTEST_SKIP() << "ntfs volume: " << m_ntfs->Unavailable();
      m_root = m_ntfs->Root();
    } else {
      m_root = m_temp.Path();
    }
    m_victim = m_root + "/victim";
    ASSERT_EQ(mkdir(m_victim.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((m_victim + "/inner").c_str(), 0755), 0);
    Write(m_victim + "/photo.jpg", Photo());
    ASSERT_EQ(chmod((m_victim + "/photo.jpg").c_str(), 04755), 0);
    ASSERT_EQ(setxattr((m_victim + "/photo.jpg").c_str(), "user.tag", "kept", 4, 0), 0);
    const struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (m_victim + "/photo.jpg").c_str(), times, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, (m_victim + "/inner").c_str(), times, 0), 0);
  }

  // A fresh tree of the other user: a link in place of a listed photo, a link in place of a listed
  // folder, and a link in place of the folder the listed entries lie in.
  std::string MakeTree(int n) {
    const std::string tree = m_root + "/tree" + std::to_string(n);
    mkdir(tree.c_str(), 0755);
    Give(tree);
    symlink((m_victim + "/photo.jpg").c_str(), (tree + "/link.jpg").c_str());
    symlink((m_victim + "/inner").c_str(), (tree + "/dirlink").c_str());
    symlink(m_victim.c_str(), (tree + "/sub").c_str());
    for (const char* name : {"/link.jpg", "/dirlink", "/sub"}) Give(tree + name);
    return tree;
  }

  test::TempDir m_temp;
  std::unique_ptr<test::NtfsVolume> m_ntfs;
  std::string m_root, m_victim;
};

// One step as the program takes it on a listed entry; true when it reports success.
struct Step {
  const char* name;
  bool folder;       // a step on the folder list
  bool layerError;   // reports its failure through GetLastError
  std::function<bool(const std::string& listed)> run;
};

// A name change the run and the directory pass can make to any of the listed names.
void RenameRule(test::FakeRunHost& host, const std::string& listed) {
  host.op = NameOperation::Replace;
  host.fields.repOrg = listed.substr(listed.rfind('/') + 1, 1);
  host.fields.repNew = "moved-";
}

const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = {
      {"attribute step", false, true, [](const std::string& p) { return ApplyAttributes(p, AllSteps()); }},
      {"clear attributes", false, true, [](const std::string& p) { return FileSetAttr(p, FILE_ATTRIBUTE_ARCHIVE) == 0; }},
      {"time step", false, true,
       [](const std::string& p) {
         StampControls c = AllSteps();
         c.chkExif = false;
         return ChangeFileTimes(p, c);
       }},
      {"photo date", false, true, [](const std::string& p) { return ChangePhotoDate(p, AllSteps()); }},
      {"stamp load", false, true,
       [](const std::string& p) {
         const THandle h = FileOpen(p, fmOpenRead | fmShareCompat);
         if (h == INVALID_HANDLE_VALUE) return false;
         FILETIME c = 0, a = 0, w = 0;
         const bool read = GetFileTime(h, &c, &a, &w);
         FileClose(h);
         return read;
       }},
      {"delete", false, true, [](const std::string& p) { return DeleteFile(p); }},
      {"rename", false, true,
       [](const std::string& p) { return RenameFile(p, p.substr(0, p.rfind('/') + 1) + "renamed.jpg"); }},
      {"run", false, false,
       [](const std::string& p) {
         test::FakeRunHost host;
         host.files.Append(p);
         RenameRule(host, p);
         host.stamps = AllSteps();
         RunBatch(host);
         return host.changeCount > 0;
       }},
      {"folder attribute step", true, true, [](const std::string& p) { return ApplyAttributes(p, AllSteps()); }},
      {"folder stamp load", true, true,
       [](const std::string& p) {
         const THandle h = CreateFileA(p, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS);
         if (h == INVALID_HANDLE_VALUE) return false;
         FILETIME c = 0, a = 0, w = 0;
         const bool read = GetFileTime(h, &c, &a, &w);
         CloseHandle(h);
         return read;
       }},
      {"directory pass", true, false,
       [](const std::string& p) {
         test::FakeRunHost host;
         host.dirs.Append(p);
         RenameRule(host, p);
         host.stamps = AllSteps();
         ChangeDirectories(host);
         return host.dirChangeCount > 0;
       }},
  };
  return steps;
}

TEST_P(SafeAccessTest, NoStepActsThroughAPlantedLink) {
  struct Listed {
    const char* entry;  // below the tree
    bool folder;
    std::set<std::string> succeeding;  // steps that act on the link itself and succeed
  };
  const Listed listed[] = {
      {"/link.jpg", false, {"delete", "rename", "run"}},
      {"/sub/photo.jpg", false, {}},
      {"/dirlink", true, {"directory pass"}},
      {"/sub/inner", true, {}},
  };
  const std::string photo = Photo();
  int n = 0;
  for (const Listed& l : listed) {
    for (const Step& step : Steps()) {
      if (step.folder != l.folder) continue;
      SCOPED_TRACE(std::string(step.name) + " on " + l.entry);
      const std::string tree = MakeTree(n++);
      const std::string before = DescribeVictim(m_victim);
      SetLastError(ERROR_SUCCESS);
      const bool ok = step.run(tree + l.entry);
      const std::uint32_t error = GetLastError();
      EXPECT_EQ(DescribeVictim(m_victim), before);
      EXPECT_EQ(ReadAll(m_victim + "/photo.jpg"), photo);
      EXPECT_EQ(ok, l.succeeding.count(step.name) == 1);
      if (!ok && step.layerError) {
        EXPECT_EQ(error, ERROR_ACCESS_DENIED);
      }
      if (ok) {
        // What was deleted or renamed is the link itself.
        struct stat st {};
        EXPECT_NE(lstat((tree + l.entry).c_str(), &st), 0);
      }
    }
  }
}

// A user's own link to a folder of their own is followed: ~/Pictures -> /data/Pictures.
TEST_P(SafeAccessTest, AUsersOwnLinkToTheirOwnFolderStillWorks) {
  // The other user must be able to reach the volume's folder.
  ASSERT_EQ(chmod(m_root.c_str(), 0755), 0);
  ASSERT_EQ(chmod(std::filesystem::path(m_root).parent_path().c_str(), 0755), 0);
  const std::string own = m_root + "/own";
  for (const char* dir : {"", "/data", "/data/Pictures", "/home"}) {
    ASSERT_EQ(mkdir((own + dir).c_str(), 0755), 0);
    Give(own + dir);
  }
  Write(own + "/data/Pictures/a.jpg", Photo());
  Give(own + "/data/Pictures/a.jpg");
  // A file its owner may write but not read is reached through an O_PATH descriptor.
  Write(own + "/data/Pictures/w.jpg", "w");
  Give(own + "/data/Pictures/w.jpg");
  ASSERT_EQ(chmod((own + "/data/Pictures/w.jpg").c_str(), 0200), 0);
  ASSERT_EQ(symlink((own + "/data/Pictures").c_str(), (own + "/home/Pictures").c_str()), 0);
  Give(own + "/home/Pictures");

  const std::string listed = own + "/home/Pictures/a.jpg";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
        setresuid(kOther, kOther, kOther) != 0)
      _exit(100);
    StampControls c;
    c.ckReadonly = true;
    int failed = 0;
    if (!ApplyAttributes(listed, c)) failed |= 1;
    if (FileSetAttr(listed, FILE_ATTRIBUTE_ARCHIVE) != 0) failed |= 2;
    c = AllSteps();
    c.ckReadonly = c.ckHidden = false;
    if (!ChangePhotoDate(listed, c)) failed |= 4;
    if (!ChangeFileTimes(listed, c)) failed |= 8;
    if (!RenameFile(listed, own + "/home/Pictures/b.jpg")) failed |= 16;
    if (!DeleteFile(own + "/home/Pictures/b.jpg")) failed |= 32;
    const std::string unreadable = own + "/home/Pictures/w.jpg";
    struct stat st {};
    // Off NTFS read-only also takes the write bits away, and clearing it gives them back.
    const bool ntfs = GetParam() == "ntfs";
    if (FileSetAttr(unreadable, FILE_ATTRIBUTE_READONLY) != 0 || !(FileGetAttr(unreadable) & FILE_ATTRIBUTE_READONLY) ||
        stat(unreadable.c_str(), &st) != 0 || (st.st_mode & 07777) != (ntfs ? 0200u : 0u))
      failed |= 64;
    if (FileSetAttr(unreadable, FILE_ATTRIBUTE_ARCHIVE) != 0 || (FileGetAttr(unreadable) & FILE_ATTRIBUTE_READONLY) ||
        stat(unreadable.c_str(), &st) != 0 || (st.st_mode & 07777) != 0200)
      failed |= 128;
    (void)DeleteFile(unreadable);  // seen below: the folder is left empty
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1 attributes, 2 clear, 4 photo, 8 times, 16 rename, 32 delete, "
                                       "64 read-only without read access, 128 clear it";
  EXPECT_TRUE(std::filesystem::is_empty(own + "/data/Pictures"));
}

// A link is followed when the account that owns it could already change what it leads to: it is
// root's, the runner's, or its owner owns the entry it leads to; in the middle of a path and as the
// listed entry alike. Each case builds its own layout, then the photo date and the last-write date
// are set on the listed path as the runner: either both change the photo the links lead to, or both
// are refused by the link rule (access denied) and that photo stays exactly as it was.
TEST_P(SafeAccessTest, LinksAreFollowedWhenTheirOwnerCouldChangeWhatTheyLeadTo) {
  struct Entry {
    char kind;           // 'd' a folder (0755, 'D' 0777 for a team), 'f' a photo (0644), 'l' a link
    const char* path;    // below the case's folder
    uid_t owner;
    const char* target;  // a link's target; "@" stands for the case's folder
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    uid_t runner;
    const char* listed;
    const char* reached;  // the photo the links lead to
    bool followed;
  };
  const std::vector<Entry> homes = {
      {'d', "data", 0, nullptr},          {'d', "data/alice", kAlice, nullptr},
      {'f', "data/alice/a.jpg", kAlice, nullptr}, {'d', "data/bob", kBob, nullptr},
      {'f', "data/bob/a.jpg", kBob, nullptr},     {'d', "home", 0, nullptr},
      {'d', "home/alice", kAlice, nullptr},       {'d', "home/alice/photos", kAlice, nullptr},
      {'f', "home/alice/photos/a.jpg", kAlice, nullptr}, {'d', "root", 0, nullptr},
      {'f', "root/a.jpg", 0, nullptr},
  };
  const Entry team = {'D', "team", kAlice, nullptr};
  const Case cases[] = {
      {"alice's own ~/Pictures -> /data/alice, run by alice",
       {{'l', "home/alice/Pictures", kAlice, "@/data/alice"}}, kAlice, "home/alice/Pictures/a.jpg", "data/alice/a.jpg", true},
      {"alice's own ~/Pictures -> /data/alice, run by root",
       {{'l', "home/alice/Pictures", kAlice, "@/data/alice"}}, 0, "home/alice/Pictures/a.jpg", "data/alice/a.jpg", true},
      {"a link root made in alice's home, run by alice",
       {{'l', "home/alice/shared", 0, "@/data/alice"}}, kAlice, "home/alice/shared/a.jpg", "data/alice/a.jpg", true},
      {"bob's own link in alice's team folder, run by bob",
       {team, {'l', "team/bobs", kBob, "@/data/bob"}}, kBob, "team/bobs/a.jpg", "data/bob/a.jpg", true},
      {"alice's latest -> 2024 (her folder) in her team folder, run by bob",
       {team, {'D', "team/2024", kAlice, nullptr}, {'f', "team/2024/a.jpg", kBob, nullptr},
        {'l', "team/latest", kAlice, "2024"}},
       kBob, "team/latest/a.jpg", "team/2024/a.jpg", true},
      {"links and folders all of nobody, run by root",
       {{'d', "home/n", kNobody, nullptr}, {'d', "home/n/photos", kNobody, nullptr},
        {'f', "home/n/photos/a.jpg", kNobody, nullptr}, {'l', "home/n/p", kNobody, "photos"},
        {'l', "home/n/latest.jpg", kNobody, "p/a.jpg"}},
       0, "home/n/latest.jpg", "home/n/photos/a.jpg", true},
      {"~/latest.jpg -> ~/photos/a.jpg, run by alice",
       {{'l', "home/alice/latest.jpg", kAlice, "@/home/alice/photos/a.jpg"}}, kAlice, "home/alice/latest.jpg",
       "home/alice/photos/a.jpg", true},
      {"~/latest.jpg -> ~/photos/a.jpg, run by root",
       {{'l', "home/alice/latest.jpg", kAlice, "photos/a.jpg"}}, 0, "home/alice/latest.jpg",
       "home/alice/photos/a.jpg", true},
      {"alice's link to root's file, run by root",
       {{'l', "home/alice/shadow", kAlice, "@/root/a.jpg"}}, 0, "home/alice/shadow", "root/a.jpg", false},
      {"alice's link to bob's file, run by root",
       {{'l', "home/alice/b.jpg", kAlice, "@/data/bob/a.jpg"}}, 0, "home/alice/b.jpg", "data/bob/a.jpg", false},
      {"alice's link to root's folder, run by root",
       {{'l', "home/alice/r", kAlice, "@/root"}}, 0, "home/alice/r/a.jpg", "root/a.jpg", false},
      {"alice's link to bob's folder, run by root",
       {{'l', "home/alice/bobs", kAlice, "../../data/bob"}}, 0, "home/alice/bobs/a.jpg", "data/bob/a.jpg", false},
      {"alice's link to bob's own link to his file, run by root",
       {{'l', "data/bob/l.jpg", kBob, "a.jpg"}, {'l', "home/alice/chain.jpg", kAlice, "@/data/bob/l.jpg"}}, 0,
       "home/alice/chain.jpg", "data/bob/a.jpg", false},
      {"alice's own link through a link of hers to bob's folder, run by alice's team mate bob",
       {team, {'l', "team/hers", kAlice, "@/data/bob"}, {'l', "team/via", kAlice, "hers/a.jpg"}}, kBob, "team/via",
       "data/bob/a.jpg", false},
  };
  // Every account must be able to reach the volume's folder.
  ASSERT_EQ(chmod(m_root.c_str(), 0755), 0);
  ASSERT_EQ(chmod(std::filesystem::path(m_root).parent_path().c_str(), 0755), 0);
  const std::string photo = Photo();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = m_root + "/links" + std::to_string(n++);
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    std::vector<Entry> entries = homes;
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    for (const Entry& e : entries) {
      const std::string path = base + "/" + e.path;
      if (e.kind == 'l') {
        std::string target = e.target;
        if (target[0] == '@') target = base + target.substr(1);
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
      } else if (e.kind == 'f') {
        Write(path, photo);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
      } else {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), e.kind == 'D' ? 0777 : 0755), 0);
      }
      Give(path, e.owner);
    }
    const std::string listed = base + "/" + c.listed;
    const std::string reached = base + "/" + c.reached;
    const std::string before = Describe(reached);
    const int result = RunAs(c.runner, [&listed] {
      StampControls steps;
      steps.chkExif = steps.ckModify = true;
      steps.dtpExif = EncodeDate(2001, 1, 1);
      steps.dtModify = EncodeDate(2002, 2, 2);
      int bits = ChangePhotoDate(listed, steps) ? 1 : 0;
      if (LastResolveRefusedLink() && GetLastError() == ERROR_ACCESS_DENIED) bits |= 4;
      steps.chkExif = false;
      if (ChangeFileTimes(listed, steps)) bits |= 2;
      if (LastResolveRefusedLink() && GetLastError() == ERROR_ACCESS_DENIED) bits |= 8;
      return bits;
    });
    EXPECT_EQ(result, c.followed ? 3 : 12)
        << "bit 1 photo date, 2 times, 4 and 8 each refused by the link rule (access denied)";
    if (c.followed) {
      EXPECT_NE(ReadAll(reached), photo);
      struct stat st {};
      ASSERT_EQ(lstat(reached.c_str(), &st), 0);
      struct tm utc {};
      gmtime_r(&st.st_mtim.tv_sec, &utc);
      EXPECT_EQ(utc.tm_year * 100 + utc.tm_mon, 10201);  // February 2002, whatever the zone
    } else {
      EXPECT_EQ(Describe(reached), before);
      EXPECT_EQ(ReadAll(reached), photo);
    }
  }
}

// The other user swaps a listed file for a link to root's victim, or a folder of their tree for a
// link to a third user's folder, back and forth while the attribute step sets and clears read-only
// 1,000 times on the listed entry: the victims' modes and xattrs never change.
TEST_P(SafeAccessTest, SwappingAnEntryForALinkNeverReachesTheVictim) {
  const std::string bobs = m_root + "/bob";
  ASSERT_EQ(mkdir(bobs.c_str(), 0755), 0);
  Write(bobs + "/race.jpg", Photo());
  Give(bobs, kBob);
  Give(bobs + "/race.jpg", kBob);
  auto victims = [&] { return DescribeVictim(m_victim) + Describe(bobs) + Describe(bobs + "/race.jpg"); };
  struct Case {
    const char* name;
    const char* swapped;  // below the tree, exchanged with "link"
    std::string linkTarget;
    const char* listed;
  };
  const Case cases[] = {
      {"the listed file for a link to root's file", "race.jpg", m_victim + "/photo.jpg", "race.jpg"},
      {"its folder for a link to bob's folder", "x", bobs, "x/race.jpg"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = m_root + "/race" + std::to_string(n++);
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    Give(tree);
    ASSERT_EQ(mkdir((tree + "/x").c_str(), 0755), 0);
    Give(tree + "/x");
    for (const char* mine : {"/race.jpg", "/x/race.jpg"}) {
      Write(tree + mine, "mine");
      Give(tree + mine);
    }
    const std::string swapped = tree + "/" + c.swapped;
    const std::string link = tree + "/link";
    ASSERT_EQ(symlink(c.linkTarget.c_str(), link.c_str()), 0);
    Give(link);
    const std::string listed = tree + "/" + c.listed;
    const std::string before = victims();

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      const std::string aside = tree + "/aside";
      while (!stop) {
        if (syscall(SYS_renameat2, AT_FDCWD, swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
          ++swaps;
        } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
          // No exchange on this volume (ntfs-3g): three renames give the same swap, not atomically.
          if (rename(swapped.c_str(), aside.c_str()) == 0) {
            rename(link.c_str(), swapped.c_str());
            rename(aside.c_str(), link.c_str());
            ++swaps;
          }
        }
      }
    });
    int applied = 0;
    for (int i = 0; i < 1000; ++i) {
      applied += FileSetAttr(listed, FILE_ATTRIBUTE_READONLY) == 0;
      applied += FileSetAttr(listed, FILE_ATTRIBUTE_ARCHIVE) == 0;
    }
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(victims(), before);
    EXPECT_EQ(ReadAll(m_victim + "/photo.jpg"), Photo());
    EXPECT_EQ(ReadAll(bobs + "/race.jpg"), Photo());
    RecordProperty(std::string("applied ") + c.swapped, applied);
  }
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A run keeps the folder it works in open only while it runs: afterwards nothing of the volume is
// held (a card can be unmounted), and relative entries start at the working folder.
TEST(SafeAccess, RunsHoldNoFolderOpenAfterwardsAndRelativeEntriesStartAtTheWorkingFolder) {
  test::TempDir dir;
  const std::string folder = dir.Mkdir("photos");
  Write(folder + "/img1.jpg", "x");
  Write(folder + "/img2.jpg", "x");
  (void)FileGetAttr(folder);  // the layer's own lasting descriptors (the mount watch) are open
  const int before = OpenDescriptors();
  test::FakeRunHost host;
  host.files.Append(folder + "/img1.jpg");
  host.files.Append(folder + "/img2.jpg");
  host.op = NameOperation::Replace;
  host.fields.repOrg = "img";
  host.fields.repNew = "pic";
  host.stamps.ckReadonly = true;
  RunBatch(host);
  EXPECT_EQ(host.changeCount, 2);
  EXPECT_EQ(OpenDescriptors(), before);
  struct stat st {};
  ASSERT_EQ(stat((folder + "/pic2.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);

  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  const bool renamed = RenameFile("photos/pic1.jpg", "photos/c.jpg");
  const int cleared = FileSetAttr("photos/c.jpg", FILE_ATTRIBUTE_ARCHIVE);
  const bool deleted = DeleteFile("photos/c.jpg");
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_TRUE(renamed);
  EXPECT_EQ(cleared, 0);
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(std::filesystem::exists(folder + "/pic1.jpg"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/c.jpg"));

  // Within one run a relative folder is reached again from the working folder as it is now: the same
  // text after a change of working folder is another folder.
  const std::string other = dir.Mkdir("other");
  dir.Mkdir("other/photos");
  Write(other + "/photos/pic2.jpg", "y");
  {
    const ResolvedFolderScope folders;
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    const int first = FileSetAttr("photos/pic2.jpg", FILE_ATTRIBUTE_ARCHIVE);
    const int second = chdir(other.c_str());
    const int third = FileSetAttr("photos/pic2.jpg", FILE_ATTRIBUTE_READONLY);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_EQ(first, 0);
    ASSERT_EQ(second, 0);
    EXPECT_EQ(third, 0);
  }
  ASSERT_EQ(stat((folder + "/pic2.jpg").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0200, 0u);  // cleared by the first call, untouched by the second
  ASSERT_EQ(stat((other + "/photos/pic2.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, SafeAccessTest, ::testing::Values("native", "ntfs"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velloran
