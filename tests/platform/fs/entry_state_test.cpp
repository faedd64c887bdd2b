// A look at an entry reads the same through its folder (getxattrat) as through a descriptor of its
// own (the way kernels without getxattrat take), on every test volume and for every kind of entry.
#include "platform/fs/entry_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "platform/fs/fs.h"
#include "tests/platform/fs/ntfs_volume.h"

namespace velloran {
namespace {

class EntryStateWays : public ::testing::TestWithParam<const char*> {
 protected:
  // The switch outlives the test object, so it goes back to the folder way here, whatever the test
  // body left set.
  void TearDown() override { SetCaptureThroughDescriptors(false); }
};

// The parameter string is also the test's name suffix, so a new volume name may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Volumes, EntryStateWays, ::testing::Values("native", "tmpfs", "ntfs", "exfat", "fat"),
                         [](const auto& info) { return std::string(info.param); });

// Bytes are compared even when both values are absent, so neither way may leave stray bytes in an
// absent value.
void ExpectSame(const RawValue& a, const RawValue& b) {
  EXPECT_EQ(a.present, b.present);
  EXPECT_EQ(a.bytes, b.bytes);
}

TEST_P(EntryStateWays, FolderAndDescriptorAgree) {
  const test::TestVolume v(GetParam());
  if (!v.Unavailable().empty()) GTEST_SKIP() << v.Unavailable();
  const std::string plain = v.Write("plain.jpg", "p");
  const std::string marked = v.Write("marked.jpg", "m");
  (void)FileSetAttr(marked, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
  const std::string dot = v.Write(".dot", "d");
  const std::string folder = v.Mkdir("folder");
  (void)FileSetAttr(folder, FILE_ATTRIBUTE_SYSTEM);
  // The target is relative and resolves against the link's own folder, so it names plain.jpg
  // beside it.
  const std::string link = v / "link";
  (void)symlink("plain.jpg", link.c_str());
  // Nothing ever opens the other end, so a look that did a blocking open for reading would hang
  // the test here.
  const std::string fifo = v / "fifo";
  (void)mkfifo(fifo.c_str(), 0644);
  const std::string locked = v.Write("locked.jpg", "l");
  // Mode 0 refuses an ordinary user's open for reading but not root's; the test asks only that
  // both ways end alike, not which way they end.
  chmod(locked.c_str(), 0);
  // Marked too, and with more xattr names than a short list holds (where the volume keeps them).
  const std::string crowded = v.Write("crowded.jpg", "c");
  (void)FileSetAttr(crowded, FILE_ATTRIBUTE_HIDDEN);
  // Each name takes 35 or 36 bytes plus its NUL, so the twelve add 10 * 36 + 2 * 37 = 434 bytes to
  // the name list.
  for (int i = 0; i < 12; ++i) {
    const std::string name = "user.a-rather-long-attribute-name-" + std::to_string(i);
    (void)setxattr(crowded.c_str(), name.c_str(), "x", 1, 0);
  }
  for (const std::string& path : {plain, marked, crowded, dot, folder, link, fifo, locked, v / "missing.jpg"}) {
    for (const unsigned what : {kCaptureStat, kCaptureXattrs}) {
      SCOPED_TRACE(path + (what == kCaptureXattrs ? " with xattrs" : " stat only"));
      EntryState byName, byDescriptor;
      SetCaptureThroughDescriptors(false);
      const bool a = CaptureEntryState(path, what, &byName);
      SetCaptureThroughDescriptors(true);
      const bool b = CaptureEntryState(path, what, &byDescriptor);
      // Put back before the ASSERT below, which leaves the test at once when it fails.
      SetCaptureThroughDescriptors(false);
      ASSERT_EQ(a, b);
      EXPECT_EQ(byName.error, byDescriptor.error);
      // Both looks failed, as for missing.jpg: the error codes are all there is to compare.
      if (!a) continue;
      EXPECT_TRUE(SameEntry(byName, byDescriptor));
      EXPECT_EQ(byName.mode, byDescriptor.mode);
      EXPECT_EQ(byName.size, byDescriptor.size);
      EXPECT_EQ(byName.mtime, byDescriptor.mtime);
      EXPECT_EQ(byName.word, byDescriptor.word);
      EXPECT_EQ(byName.creation, byDescriptor.creation);
      EXPECT_EQ(byName.lastWrite, byDescriptor.lastWrite);
      EXPECT_EQ(byName.ntfs, byDescriptor.ntfs);
      EXPECT_EQ(byName.userXattrs, byDescriptor.userXattrs);
      EXPECT_EQ(byName.writeRefused, byDescriptor.writeRefused);
      ExpectSame(byName.dosAttrib, byDescriptor.dosAttrib);
      ExpectSame(byName.writeBits, byDescriptor.writeBits);
      ExpectSame(byName.ntfsAttrib, byDescriptor.ntfsAttrib);
      ExpectSame(byName.ntfsTimes, byDescriptor.ntfsTimes);
    }
  }
  // The marked file reads as marked either way (where the volume keeps attributes).
  EntryState s;
  // The switch is off again, so these two looks go through the folder; the loop has already
  // compared that way with the other.
  ASSERT_TRUE(CaptureEntryState(marked, kCaptureXattrs, &s));
  EntryState c;
  ASSERT_TRUE(CaptureEntryState(crowded, kCaptureXattrs, &c));
  if (std::string(GetParam()) != "exfat" && std::string(GetParam()) != "fat") {
    // Masked because other bits may be set too: 0x23 & 0x03 gives 0x03, while a word with Hidden
    // alone gives 0x02 and fails.
    EXPECT_EQ(s.word & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(c.word & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
  }
}

}  // namespace
}  // namespace velloran
