#include "platform/fs/mount_watch.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstdint>
#include <fstream>

#include "platform/fs/fs.h"
#include "tests/platform/fs/ntfs_volume.h"
#include "tests/temp_dir.h"

namespace velloran {
namespace {

// The layer has looked at the mount table before the NTFS volume appears: the new mount must still
// be seen, or the attributes would go to the wrong store.
TEST(MountWatch, AVolumeMountedAfterTheFirstLookIsSeen) {
  test::TempDir plain;
  const std::string before = plain.Write("a.txt");
  EXPECT_NE(FileGetAttr(before), -1);
  (void)NtfsVolumesMayExist();

  test::NtfsVolume ntfs;
  if (!ntfs.Unavailable().empty()) GTEST_SKIP() << ntfs.Unavailable();
  EXPECT_TRUE(NtfsVolumesMayExist());
  const std::string file = ntfs.Root() + "/b.txt";
  std::ofstream(file) << "b";
  ASSERT_EQ(FileSetAttr(file, FILE_ATTRIBUTE_HIDDEN), 0);
  std::uint32_t word = 0;
  ASSERT_EQ(getxattr(file.c_str(), "system.ntfs_attrib", &word, sizeof word), 4);
  EXPECT_EQ(word & 0xFF, FILE_ATTRIBUTE_HIDDEN);
}

}  // namespace
}  // namespace velloran
