// Whether any mounted volume could be NTFS (the kernel's ntfs3, or a FUSE file system such as
// ntfs-3g). Where none is, attribute and time reads skip the NTFS probe. The mount table is read
// again only after the kernel reports a mount or unmount (poll on /proc/self/mountinfo), so a volume
// mounted a moment ago is always seen. Private to platform/.
#pragma once

namespace velloran {

bool NtfsVolumesMayExist();

}  // namespace velloran
