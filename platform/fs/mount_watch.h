// What the mount table says about the volumes: whether any mounted volume could be NTFS (the kernel's
// ntfs3, or a FUSE file system such as ntfs-3g), and what kind of volume holds a given device. Where
// no volume could be NTFS, attribute and time reads skip the NTFS probe. Each thread keeps its own
// watch of /proc/self/mountinfo and reads the table again only after the kernel reports a mount or
// unmount to it (poll), so a volume mounted a moment ago is always seen and no thread waits on
// another. Private to platform/.
#pragma once

#include <sys/types.h>

namespace velloran {

bool NtfsVolumesMayExist();

// What the volume of a device may need: the NTFS probe (while an NTFS or FUSE volume is mounted, on
// any device but those of the common local types) and fusefat's refusals (fuse.fusefat).
struct DeviceKind {
  bool mayBeNtfs = true;
  bool fusefat = false;
  bool listed = false;  // the table names the device (the answer then depends on it alone)
};
DeviceKind KindOfDevice(dev_t dev);

}  // namespace velloran
