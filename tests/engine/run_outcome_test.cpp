// The preview against the run: for a table of entries that succeed and fail for every reason a
// volume can give, the preview's plan of each entry is what the run then does, entry by entry.
#include "engine/run_outcome.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/batch_run.h"
#include "engine/run_preview.h"
#include "platform/datetime.h"
#include "tests/engine/fake_run_host.h"
#include "tests/photo/jpeg_fixture.h"
#include "tests/platform/fs/ntfs_volume.h"

namespace velloran {
namespace {

using test::TestVolume;

// Used on both sides of the comparison: handed to the preview directly, and given to the run
// through the host. Rows keep the order of the Add calls, which is what lets the tests pair
// preview and run by index.
struct Collect : OutcomeSink {
  std::vector<EntryOutcome> rows;
  // -1 stays when no range was reported. A later report overwrites an earlier one, so just the
  // last range is kept.
  int notReachedFrom = -1, notReachedTo = -1;
  void Add(const EntryOutcome& o) override { rows.push_back(o); }
  void NotReached(bool, int from, int to) override {
    notReachedFrom = from;
    notReachedTo = to;
  }
};

struct ReportingHost : test::FakeRunHost {
  Collect sink;
  OutcomeSink* Outcomes() override { return &sink; }
};

// The one difference allowed between plan and result: a planned WillChange must end as Changed.
// Failed, Skipped and Stays have to come out of the run exactly as they were planned.
PartState AfterRun(PartState planned) { return planned == PartState::WillChange ? PartState::Changed : planned; }

// One expected row: the reasons (or Changed when None) of the four parts, Stays where a part is
// not asked for. An empty path skips the literal check (the outcome still has to match the run's).
struct Expect {
  // A label for the failure trace, such as "IMG_a.jpg twice". Rows are matched by position, so a
  // table must follow the host's lists: files first, then directories.
  const char* file;
  PartOutcome name, attributes, photo, times;
};
constexpr PartOutcome kStays{PartState::Stays, Reason::None};
// Written as the run's state, not the preview's WillChange, because the tables are compared with
// the run's rows.
constexpr PartOutcome kChanged{PartState::Changed, Reason::None};
constexpr PartOutcome F(Reason r) { return {PartState::Failed, r}; }
// For a part given up because the entry's name failed; in the tables it carries the same reason as
// the name. F marks a part that failed itself.
constexpr PartOutcome S(Reason r) { return {PartState::Skipped, r}; }

// The scenarios run one after the other on the same volume, so each setUp works in a folder of its
// own (s1, s2, s3); reusing one would let an earlier run's leftovers change the outcomes.
struct Scenario {
  const char* title;
  std::function<void(const TestVolume&, const std::string& root, ReportingHost&)> setUp;
  std::function<std::vector<Expect>(const std::string& kind)> expected;
};

std::string CameraJpeg() { return test::Jpeg({test::ExifApp1(test::Tiff({}))}); }

const Scenario kScenarios[] = {
    {"rename, photo date and modification date",
     [](const TestVolume& v, const std::string& root, ReportingHost& h) {
       v.Mkdir("s1");
       v.Write("s1/IMG_a.jpg", CameraJpeg());
       v.Write("s1/IMG_b.txt", "text");
       // A DateTimeOriginal whose value would land on the first directory's own entries.
       test::ExifBlock overDirectory;
       // A TIFF header takes 8 bytes, so offset 8 is the first byte behind it. Writing a date
       // there would destroy the directory, hence PhotoLayoutRefused, while the rename and the
       // modification date still go through.
       overDirectory.originalOffset = 8;
       v.Write("s1/IMG_c.jpg", test::Jpeg({test::ExifApp1(test::Tiff(overDirectory))}));
       v.Write("s1/IMG_d.jpg", CameraJpeg());
       // Occupies the name IMG_d.jpg is to get, so that entry fails with NameExists and its photo
       // and times are skipped.
       v.Write("s1/P_d.jpg", "taken");
       v.Write("s1/IMG_e.jpg", CameraJpeg());
       chmod((v / "s1/IMG_e.jpg").c_str(), 0444);
       // IMG_gone.jpg was not created. The second IMG_a.jpg exists when the preview looks, but the
       // first one will have become P_a.jpg by then, so the preview has to carry its own planned
       // renames forward to answer Vanished.
       for (const char* n : {"IMG_a.jpg", "IMG_b.txt", "IMG_c.jpg", "IMG_d.jpg", "IMG_e.jpg", "IMG_gone.jpg", "IMG_a.jpg"})
         h.files.Append(root + "/s1/" + n);
       h.op = NameOperation::Replace;
       h.fields.repOrg = "IMG_";
       h.fields.repNew = "P_";
       h.stamps.chkExif = true;
       h.stamps.dtpExif = EncodeDate(2021, 7, 8);
       h.stamps.ckModify = true;
       h.stamps.dtModify = EncodeDate(2019, 3, 4);
     },
     [](const std::string& kind) {
       const bool card = kind == "exfat" || kind == "fat";
       // Cards and ntfs-3g keep no mode bits: the file made 0444 is still writable there.
       const bool modes = !card && kind != "ntfs";
       // Just the photo and times parts depend on the mode bits. The rename of IMG_e.jpg succeeds
       // either way, since it needs write access to the folder and not to the file.
       const PartOutcome roPhoto = modes ? F(Reason::ReadOnly) : kChanged;
       const PartOutcome roTimes = modes ? F(Reason::ReadOnly) : kChanged;
       // fusefat opens nothing for writing (it could not keep read-only).
       if (kind == "fat") {
         // The refused open comes before any look at the content, so IMG_b.txt and IMG_c.jpg
         // report AccessDenied here too, instead of NoPhotoDate and PhotoLayoutRefused.
         const PartOutcome denied = F(Reason::AccessDenied);
         return std::vector<Expect>{
             {"IMG_a.jpg", kChanged, kStays, denied, denied},
             {"IMG_b.txt", kChanged, kStays, denied, denied},
             {"IMG_c.jpg", kChanged, kStays, denied, denied},
             {"IMG_d.jpg", F(Reason::NameExists), kStays, S(Reason::NameExists), S(Reason::NameExists)},
             {"IMG_e.jpg", kChanged, kStays, denied, denied},
             {"IMG_gone.jpg", F(Reason::Vanished), kStays, S(Reason::Vanished), S(Reason::Vanished)},
             {"IMG_a.jpg twice", F(Reason::Vanished), kStays, S(Reason::Vanished), S(Reason::Vanished)},
         };
       }
       return std::vector<Expect>{
           {"IMG_a.jpg", kChanged, kStays, kChanged, kChanged},
           {"IMG_b.txt", kChanged, kStays, F(Reason::NoPhotoDate), kChanged},
           {"IMG_c.jpg", kChanged, kStays, F(Reason::PhotoLayoutRefused), kChanged},
           {"IMG_d.jpg", F(Reason::NameExists), kStays, S(Reason::NameExists), S(Reason::NameExists)},
           {"IMG_e.jpg", kChanged, kStays, roPhoto, roTimes},
           {"IMG_gone.jpg", F(Reason::Vanished), kStays, S(Reason::Vanished), S(Reason::Vanished)},
           {"IMG_a.jpg twice", F(Reason::Vanished), kStays, S(Reason::Vanished), S(Reason::Vanished)},
       };
     }},
    {"read-only and hidden, a creation date, and the directory pass",
     [](const TestVolume& v, const std::string& root, ReportingHost& h) {
       v.Mkdir("s2");
       v.Write("s2/x.jpg", "x");
       v.Mkdir("s2/d");
       h.files.Append(root + "/s2/x.jpg");
       h.dirs.Append(root + "/s2/d");
       h.dirPass = true;
       // Attributes are set before times, so x.jpg has just become read-only when its creation
       // date is due and that part fails with ReadOnly. The directory d takes both.
       h.stamps.ckReadonly = true;
       h.stamps.ckHidden = true;
       h.stamps.ckCreate = true;
       h.stamps.dtCreate = EncodeDate(2018, 1, 2);
     },
     [](const std::string& kind) {
       if (kind == "exfat" || kind == "fat") {
         const PartOutcome times = kind == std::string("fat") ? F(Reason::AccessDenied) : F(Reason::VolumeCannotStore);
         return std::vector<Expect>{
             {"x.jpg", kStays, F(Reason::VolumeCannotStore), kStays, times},
             {"d", kStays, F(Reason::VolumeCannotStore), kStays, times},
         };
       }
       return std::vector<Expect>{
           {"x.jpg", kStays, kChanged, kStays, F(Reason::ReadOnly)},
           {"d", kStays, kChanged, kStays, kChanged},
       };
     }},
    {"renames of files and directories: a case twin, a taken name, a parent before its child",
     [](const TestVolume& v, const std::string& root, ReportingHost& h) {
       v.Mkdir("s3");
       v.Write("s3/old_a.jpg", "a");
       v.Write("s3/NEW_a.jpg", "b");
       // oldp comes into being as the parent of oldp/oldc. new2 blocks the rename of old2, while
       // old1 finds new1 free.
       for (const char* n : {"old1", "old2", "new2", "oldp/oldc"}) v.Mkdir(std::string("s3/") + n);
       h.files.Append(root + "/s3/old_a.jpg");
       // The parent stands before its child on purpose: once oldp is newp, the listed path
       // oldp/oldc leads nowhere. Where the parent's rename fails, the child is still in place and
       // gets renamed.
       for (const char* n : {"old1", "old2", "oldp", "oldp/oldc"}) h.dirs.Append(root + "/s3/" + n);
       h.dirPass = true;
       h.op = NameOperation::Replace;
       h.fields.repOrg = "old";
       h.fields.repNew = "new";
       h.stamps.ckNormal = true;
     },
     [](const std::string& kind) {
       const bool card = kind == "exfat" || kind == "fat";
       // Cards ignore letter case: NEW_a.jpg holds the name new_a.jpg. fusefat renames no folder
       // that holds entries.
       const PartOutcome dirAttr = card ? F(Reason::VolumeCannotStore) : kChanged;
       const PartOutcome parent = kind == std::string("fat") ? F(Reason::VolumeCannotStore) : kChanged;
       const bool childGone = kind != std::string("fat");
       // A failed name has different effects in the two passes. For the file old_a.jpg it skips
       // the attributes; for the directory old2 the attributes are still applied, so its second
       // column is dirAttr and not a skip.
       return std::vector<Expect>{
           {"old_a.jpg", card ? F(Reason::CaseTwin) : kChanged, card ? S(Reason::CaseTwin) : kChanged, kStays, kStays},
           {"old1", kChanged, dirAttr, kStays, kStays},
           {"old2", F(Reason::NameExists), dirAttr, kStays, kStays},
           {"oldp", parent, dirAttr, kStays, kStays},
           {"oldp/oldc", childGone ? F(Reason::Vanished) : kChanged, childGone ? F(Reason::Vanished) : dirAttr, kStays,
            kStays},
       };
     }},
};

class PreviewIsTheRun : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Dates are turned into instants through the local zone, and the clock is frozen below, so the
    // preview and the later run work out identical stamps.
    setenv("TZ", "UTC", 1);
    tzset();
    SetClock([] { return UtcInstant{1766196000, 0}; });
    vol = std::make_unique<TestVolume>(GetParam());
    // A skip here keeps the test body from running, but TearDown still follows, so the clock and
    // the zone are restored in that case as well.
    if (!vol->Unavailable().empty()) GTEST_SKIP() << GetParam() << " volume: " << vol->Unavailable();
  }
  void TearDown() override {
    ResetClock();
    unsetenv("TZ");
    tzset();
  }
  std::unique_ptr<TestVolume> vol;
};

INSTANTIATE_TEST_SUITE_P(Volumes, PreviewIsTheRun, ::testing::Values("native", "ntfs", "exfat", "fat"),
                         [](const auto& info) { return std::string(info.param); });

// Checks the run against the preview and then against the table, which ties the preview to the
// table too. The casts make a mismatch print as numbers.
void ExpectPart(const char* what, const PartOutcome& preview, const PartOutcome& run, const PartOutcome& expected) {
  SCOPED_TRACE(what);
  EXPECT_EQ(static_cast<int>(run.state), static_cast<int>(AfterRun(preview.state)));
  EXPECT_EQ(static_cast<int>(run.reason), static_cast<int>(preview.reason));
  EXPECT_EQ(static_cast<int>(run.state), static_cast<int>(expected.state));
  EXPECT_EQ(static_cast<int>(run.reason), static_cast<int>(expected.reason));
}

TEST_P(PreviewIsTheRun, EntryByEntry) {
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.title);
    // A new host for each scenario, so that lists, rules and stamps of the previous one do not
    // carry over.
    ReportingHost host;
    host.folder = vol->Root();
    scenario.setUp(*vol, vol->Root(), host);
    Collect preview;
    // The preview has to come first: it plans from the disk as it stands, and RunBatch then
    // changes that disk.
    ASSERT_TRUE(PreviewRun(TakePreviewInput(host), preview));
    RunBatch(host);
    const std::vector<Expect> expected = scenario.expected(GetParam());
    // The sizes are asserted before the loop because it indexes all three lists with the same i.
    ASSERT_EQ(preview.rows.size(), expected.size());
    ASSERT_EQ(host.sink.rows.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].file);
      const EntryOutcome& p = preview.rows[i];
      const EntryOutcome& r = host.sink.rows[i];
      EXPECT_EQ(r.oldPath, p.oldPath);
      EXPECT_EQ(r.newPath, p.newPath);
      ExpectPart("name", p.name, r.name, expected[i].name);
      ExpectPart("attributes", p.attributes, r.attributes, expected[i].attributes);
      ExpectPart("photo", p.photo, r.photo, expected[i].photo);
      ExpectPart("times", p.times, r.times, expected[i].times);
      // Stamps are compared where the run set the times and left the photo alone. On a native
      // volume IMG_b.txt and IMG_c.jpg qualify in the first scenario; IMG_a.jpg does not.
      if (r.photo.state != PartState::Changed && r.times.state == PartState::Changed) {
        EXPECT_EQ(r.lastWrite, p.lastWrite);
        EXPECT_EQ(r.creation, p.creation);
      }
    }
  }
}

// A link that another account planted on the way is refused, in the preview as in the run.
TEST(PreviewIsTheRunLinks, LinkRefusedBySafeAccess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another account";
  test::TempDir dir;
  dir.Write("real/IMG_1.jpg", "x");
  const std::string link = dir / "linked";
  ASSERT_EQ(symlink((dir / "real").c_str(), link.c_str()), 0);
  // lchown changes the owner of the link itself; chown would follow it and give away the folder
  // behind it.
  ASSERT_EQ(lchown(link.c_str(), 4321, 4321), 0);
  ReportingHost host;
  host.folder = dir.Path();
  host.files.Append(link + "/IMG_1.jpg");
  host.op = NameOperation::Replace;
  host.fields.repOrg = "IMG_";
  host.fields.repNew = "P_";
  // Asks for the attributes part as well, so that the test can see it skipped with the name's
  // reason.
  host.stamps.ckHidden = true;
  Collect preview;
  ASSERT_TRUE(PreviewRun(TakePreviewInput(host), preview));
  RunBatch(host);
  ASSERT_EQ(preview.rows.size(), 1u);
  ASSERT_EQ(host.sink.rows.size(), 1u);
  ExpectPart("name", preview.rows[0].name, host.sink.rows[0].name, F(Reason::LinkRefused));
  ExpectPart("attributes", preview.rows[0].attributes, host.sink.rows[0].attributes, S(Reason::LinkRefused));
  EXPECT_EQ(test::ReadAll(dir / "real/IMG_1.jpg"), "x");
}

// A stop leaves the rest of the list untouched, and the report says which entries those are.
TEST(PreviewIsTheRunStop, StoppedEntriesAreReported) {
  test::TempDir dir;
  ReportingHost host;
  host.folder = dir.Path();
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) host.files.Append(dir.Write(n));
  host.op = NameOperation::Insert;
  host.fields.insPos = "0";
  host.fields.insStr = "x";
  // Stop is raised while the first entry is being handled. That entry is still finished, so one
  // row arrives with its name Changed.
  host.onItem = [](test::FakeRunHost& h) { h.stop = true; };
  RunBatch(host);
  ASSERT_EQ(host.sink.rows.size(), 1u);
  EXPECT_EQ(host.sink.rows[0].name.state, PartState::Changed);
  // The range is half open: with three entries and one done, 1 to 3 means indexes 1 and 2, b.jpg
  // and c.jpg.
  EXPECT_EQ(host.sink.notReachedFrom, 1);
  EXPECT_EQ(host.sink.notReachedTo, 3);
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

// Past the first screen the preview looks entries up ahead on worker threads; its plans still
// follow the earlier entries' renames (a name freed or taken a moment before), as the run does.
TEST(PreviewIsTheRunAhead, ManyEntriesLookedUpAhead) {
  test::TempDir dir;
  ReportingHost host;
  host.folder = dir.Path();
  dir.Mkdir("m");
  // With the 500 repeats appended below, the list has 2000 entries. The rule removes the first
  // character, so a12.jpg becomes 12.jpg.
  for (int i = 0; i < 1500; ++i) host.files.Append(dir.Write("m/a" + std::to_string(i) + ".jpg", "x"));
  dir.Write("m/7.jpg", "taken");
  // Every third entry twice: the second time its file is gone (renamed by the first).
  for (int i = 0; i < 1500; i += 3) host.files.Append(dir / ("m/a" + std::to_string(i) + ".jpg"));
  host.op = NameOperation::Delete;
  host.fields.delPos = "1";
  host.fields.delNum = "1";
  host.stamps.ckHidden = true;
  Collect preview;
  ASSERT_TRUE(PreviewRun(TakePreviewInput(host), preview));
  RunBatch(host);
  ASSERT_EQ(preview.rows.size(), 2000u);
  ASSERT_EQ(host.sink.rows.size(), 2000u);
  int failed = 0;
  for (std::size_t i = 0; i < preview.rows.size(); ++i) {
    SCOPED_TRACE(preview.rows[i].oldPath);
    const EntryOutcome& p = preview.rows[i];
    const EntryOutcome& r = host.sink.rows[i];
    EXPECT_EQ(r.newPath, p.newPath);
    // The run's own part is passed as the expected value, so the table half of the check is
    // trivially true and what counts is preview against run.
    ExpectPart("name", p.name, r.name, r.name);
    ExpectPart("attributes", p.attributes, r.attributes, r.attributes);
    failed += r.AnyFailed();
  }
  // a7 finds 7.jpg taken; the 500 second entries find their files gone.
  EXPECT_EQ(failed, 501);
}

// Long lists are planned folder by folder on several threads. Whatever the list's order, the plans
// are those of the preview made one entry after another, and those the run then makes: names freed
// and taken by earlier entries of the same folder, numbers that follow the list, entries listed
// twice; and a rename that leaves its folder (an extension change that rewrites a folder's name)
// hands the rest of the list to the planning in order.
TEST(PreviewIsTheRunAhead, FolderByFolderIsOneEntryAfterAnother) {
  struct Case {
    const char* title;
    NameOperation op;
    NameFieldTexts fields;
    bool leavesFolder;
  };
  const Case cases[] = {
      {"delete: chains of freed names", NameOperation::Delete, {"", "", "1", "1", "", "", "", ""}, false},
      {"insert with a number", NameOperation::Insert, {"", "", "", "", "0", "<1>_", "", ""}, false},
      {"extension change out of a folder", NameOperation::None, {"", "", "", "", "", "", ".jpg", ".png"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    test::TempDir dir;
    ReportingHost host;
    host.folder = dir.Path();
    // Three folders taken in turn, so each folder's entries are spread over the list.
    for (int i = 0; i < 700; ++i)
      for (int f = 0; f < 3; ++f) {
        const std::string folder = "m" + std::to_string(f) + "/";
        host.files.Append(dir.Write(folder + "a" + std::to_string(i) + ".jpg", "x"));
        // aa<i> comes before a<i> for even i (its new name is still taken) and after it for odd i.
        if (i % 2 == 0) host.files.Append(dir.Write(folder + "aa" + std::to_string(i + 1) + ".jpg", "x"));
        else host.files.Append(dir.Write(folder + "aa" + std::to_string(i - 1) + ".jpg", "x"));
      }
    for (int i = 0; i < 700; i += 7) dir.Write("m1/" + std::to_string(i) + ".jpg", "taken");
    for (int k = 5; k < 4200; k += 11) dir.Write("m2/" + std::to_string(k) + "_a" + std::to_string(k / 6) + ".jpg", "t");
    if (c.leavesFolder) {
      dir.Mkdir("x.png.d");
      host.files.Append(dir.Write("x.jpg.d/z.jpg", "z"));
    }
    for (int i = 0; i < 700; i += 5) host.files.Append(dir / ("m0/a" + std::to_string(i) + ".jpg"));
    host.op = c.op;
    host.fields = c.fields;
    host.stamps.ckHidden = true;
    host.stamps.ckModify = true;
    host.stamps.dtModify = EncodeDate(2019, 3, 4);
    const PreviewInput input = TakePreviewInput(host);
    Collect inOrder, byFolder;
    ASSERT_TRUE(PreviewRun(input, inOrder, nullptr, 0));
    // Windows of 300 files: several are under way at once, and the rename that leaves its folder
    // comes in one of the later ones.
    ASSERT_TRUE(PreviewRun(input, byFolder, nullptr, 4, 300));
    RunBatch(host);
    ASSERT_EQ(inOrder.rows.size(), input.files.size());
    ASSERT_EQ(byFolder.rows.size(), input.files.size());
    ASSERT_EQ(host.sink.rows.size(), input.files.size());
    int failed = 0, changed = 0;
    for (std::size_t i = 0; i < input.files.size(); ++i) {
      SCOPED_TRACE(input.files[i]);
      const EntryOutcome& a = inOrder.rows[i];
      const EntryOutcome& b = byFolder.rows[i];
      const EntryOutcome& r = host.sink.rows[i];
      ASSERT_EQ(b.oldPath, input.files[i]);
      EXPECT_EQ(b.newPath, a.newPath);
      EXPECT_EQ(r.newPath, b.newPath);
      EXPECT_TRUE(b.name == a.name && b.attributes == a.attributes && b.times == a.times);
      ExpectPart("name", b.name, r.name, r.name);
      ExpectPart("attributes", b.attributes, r.attributes, r.attributes);
      ExpectPart("times", b.times, r.times, r.times);
      failed += r.AnyFailed();
      changed += r.name.state == PartState::Changed;
    }
    // Each case has renames that succeed and renames that fail.
    EXPECT_GT(failed, 100);
    EXPECT_GT(changed, 1000);
  }
}

}  // namespace
}  // namespace velloran
