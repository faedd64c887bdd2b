#include "worklist/export_delete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace velloran {

namespace {

const char* const kNoSourceFiles = "没有源文件，请搜索后再试！";
const char* const kNothingSelected = "没有选择文件，请选择文件后再试！";
const char* const kIncludeFolders = "导出文件名称时，是否包含文件目录名称？";
const char* const kExportDone = "恭喜! 文件名称导出成功,导出总数量：";
const char* const kConfirmDelete = "此操作将从磁盘上删除此文件且不可恢复,确认要删除吗?";

// The system's own wording for the failures a save meets, as a Chinese desktop shows them.
std::string ErrorText(std::uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: return CpText("系统找不到指定的文件。");
    case ERROR_PATH_NOT_FOUND: return CpText("系统找不到指定的路径。");
    case ERROR_ACCESS_DENIED: return CpText("拒绝访问。");
    case ERROR_WRITE_PROTECT: return CpText("介质受写入保护。");
    case ERROR_DISK_FULL: return CpText("磁盘空间不足。");
    case ERROR_FILENAME_EXCED_RANGE: return CpText("文件名或扩展名太长。");
    case ERROR_INVALID_NAME: return CpText("文件名、目录名或卷标语法不正确。");
    default: return CpText("错误代码 ") + std::to_string(code) + CpText("。");
  }
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t r = write(fd, data.data() + done, data.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// Replaces (or creates) the file at `path` with `content`. The bytes go to a new file in the same
// folder that is renamed over the target only once it is complete and on disk, so a failed write
// (no permission, disk full, folder gone) never leaves a half-written file in place of the old one.
// Like Windows, a read-only or directory target is refused. A link is written through to its target.
// 0 on success, else the Windows error code.
std::uint32_t SaveToFile(const std::string& path, const std::string& content) {
  const auto nativeOrNull = NativePath(path);
  if (!nativeOrNull) return GetLastError();
  std::string target = *nativeOrNull;
  struct stat old {};
  bool replacing = lstat(target.c_str(), &old) == 0;
  if (replacing && S_ISLNK(old.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(target.c_str(), resolved)) {
      target = resolved;
      replacing = lstat(target.c_str(), &old) == 0;
    } else {
      replacing = false;  // a dangling link is replaced by the file
    }
  }
  if (replacing) {
    if (S_ISDIR(old.st_mode)) return ERROR_ACCESS_DENIED;
    // The read-only attribute (or no write bit) refuses the save for every user, root included;
    // access() covers files of other users.
    const int attr = target == *nativeOrNull ? FileGetAttr(path) : -1;
    const bool readOnly = attr != -1 ? (attr & FILE_ATTRIBUTE_READONLY) != 0 : (old.st_mode & 0222) == 0;
    if (readOnly || access(target.c_str(), W_OK) != 0) return ERROR_ACCESS_DENIED;
  }
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);

  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    // Named after the target where that fits in a name; a target near the length limit gets a
    // short temporary name of its own.
    const std::string tag = ".velloran-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    temp = folder + (name.size() + 1 + tag.size() <= NAME_MAX ? "." + name + tag : tag + ".tmp");
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    // The name itself is new, so a missing entry is the folder.
    if (fd < 0 && errno == ENOENT) return ERROR_PATH_NOT_FOUND;
    if (fd < 0 && errno != EEXIST) return WinErrorFromErrno(errno);
  }
  if (fd < 0) return ERROR_ACCESS_DENIED;
  int err = 0;
  if (!WriteAll(fd, content) || (replacing && fchmod(fd, old.st_mode & 07777) != 0) || fsync(fd) != 0)
    err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    return WinErrorFromErrno(err);
  }
  return ERROR_SUCCESS;
}

void DeleteFiles(ListCommandHost& host, bool selectedOnly) {
  EntryList& files = host.Files();
  if (files.Count() == 0) {
    host.ShowMessage(CpText(kNoSourceFiles));
    return;
  }
  if (!host.AskYesNo(CpText(kConfirmDelete))) return;
  int deleted = 0;
  const ResolvedFolderScope folders;
  // From the last entry to the first, so the indices still to visit stay valid as entries go.
  for (int i = files.Count() - 1; i >= 0; --i) {
    if (selectedOnly && !files.Selected(i)) continue;
    if (!DeleteFile(files.At(i))) continue;
    files.Delete(i);
    host.ShowDeleteCount(++deleted);
  }
  host.ShowFileCount(files.Count());
}

}  // namespace

void ExportNames(ListCommandHost& host) {
  EntryList& files = host.Files();
  if (files.Count() == 0) {
    host.ShowMessage(CpText(kNoSourceFiles));
    return;
  }
  bool anySelected = false;
  for (int i = 0; i < files.Count() && !anySelected; ++i) anySelected = files.Selected(i);
  if (!anySelected) {
    host.ShowMessage(CpText(kNothingSelected));
    return;
  }
  const bool wholeEntries = host.AskYesNo(CpText(kIncludeFolders));
  std::string content;
  int lines = 0;
  for (int i = 0; i < files.Count(); ++i) {
    if (!files.Selected(i)) continue;
    const std::string entry = files.At(i);
    content += wholeEntries ? entry : ExtractFileName(entry);
    content += "\r\n";
    ++lines;
  }
  if (lines == 0) return;
  const auto path = host.AskSavePath();
  if (!path) return;
  if (const std::uint32_t error = SaveToFile(*path, content); error != ERROR_SUCCESS) {
    host.ShowMessage(CpText("无法写入文件 ") + *path + CpText("：") + ErrorText(error));
    return;
  }
  host.ShowInformation(CpText(kExportDone) + std::to_string(lines));
}

void DeleteSelectedFiles(ListCommandHost& host) { DeleteFiles(host, true); }

void DeleteAllFiles(ListCommandHost& host) { DeleteFiles(host, false); }

}  // namespace velloran
