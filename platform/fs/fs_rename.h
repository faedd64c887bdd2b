// The no-replace rename at the heart of RenameFile, on directory descriptors so that callers can
// act relative to folders they have already resolved. Private to platform/.
#pragma once

#include <string>

namespace velloran {

// Renames oldName (relative to oldDirFd) to newName (relative to newDirFd) without ever replacing
// an existing entry. Names are native; a name may hold "/" (it is then resolved from its
// descriptor), and AT_FDCWD is accepted as a descriptor.
//
// - renameat2 with RENAME_NOREPLACE; where the file system refuses the flag, link + unlink for
//   files, and for directories (and files on volumes without hard links) a rename after checking
//   that the target is absent.
// - A case-only rename (the new name differs from the old one only in letter case, in the same
//   folder) on a volume that treats the two spellings as one entry goes in two no-replace steps
//   through a unique temporary name in the folder; the first step is undone when the second fails.
//   The two spellings count as one entry when the folder lists exactly one entry of that name up
//   to case and both names lead to it; an entry already spelt as asked is left as it is.
//
// - A folder that holds entries is not renamed on a fusefat mount (EOPNOTSUPP): that server
//   renames a folder by making a new, empty one, and its contents are lost. Nor is anything
//   renamed there to a name with characters beyond ASCII (EACCES): that server deletes the file.
//
// Returns 0 on success, else an errno value (EEXIST when the target is another entry).
[[nodiscard]] int RenameNoReplaceAt(int oldDirFd, const std::string& oldName, int newDirFd,
                                    const std::string& newName);

// True when RenameNoReplaceAt would refuse the entry for what it holds (a folder with entries on
// a fusefat mount), so a plan can say so before trying.
[[nodiscard]] bool RenameRefusedForContents(int dirFd, const std::string& name);

}  // namespace velloran
