/*
 * Exports the selected names of the host's file list to a text file, and deletes listed files from
 * disk together with their entries. Questions, messages and counters go through ListCommandHost,
 * and the list is the state the commands share. Export builds the whole text in memory before it
 * asks for a path, so a cancelled dialog writes nothing. Both delete commands run one loop, which
 * asks once for the whole run and drops an entry only after DeleteFile has succeeded.
 */
#include "worklist/export_delete.h"

#include <string>

#include "platform/codepage.h"
#include "platform/fs/fs.h"
#include "platform/path.h"
#include "platform/fs/save_file.h"

namespace velloran {

namespace {

const char* const kNoSourceFiles = "没有源文件，请搜索后再试！";
const char* const kNothingSelected = "没有选择文件，请选择文件后再试！";
const char* const kIncludeFolders = "导出文件名称时，是否包含文件目录名称？";
const char* const kExportDone = "恭喜! 文件名称导出成功,导出总数量：";
// The count goes between the two halves: 有 3 个文件名含有换行符，未导出。
const char* const kLineBreaksLeftOut[] = {"有 ", " 个文件名含有换行符，未导出。"};
const char* const kConfirmDelete = "此操作将从磁盘上删除此文件且不可恢复,确认要删除吗?";

// The system's own wording for the failures a save meets, as a Chinese desktop shows them.
std::string ErrorText(std::uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: return CpText("系统找不到指定的文件。");
    case ERROR_PATH_NOT_FOUND: return CpText("系统找不到指定的路径。");
    case ERROR_ACCESS_DENIED: return CpText("拒绝访问。");
    case ERROR_WRITE_PROTECT: return CpText("介质受写入保护。");
    case ERROR_SHARING_VIOLATION: return CpText("另一个程序正在使用此文件，进程无法访问。");
    case ERROR_DISK_FULL: return CpText("磁盘空间不足。");
    case ERROR_ALREADY_EXISTS: return CpText("当文件已存在时，无法创建该文件。");
    case ERROR_FILENAME_EXCED_RANGE: return CpText("文件名或扩展名太长。");
    case ERROR_INVALID_NAME: return CpText("文件名、目录名或卷标语法不正确。");
    // A code without wording of its own shows as its decimal number.
    default: return CpText("错误代码 ") + std::to_string(code) + CpText("。");
  }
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
    // A file that DeleteFile does not delete keeps its entry and is not counted. With three
    // entries of which the middle one fails, the delete count shows 1, then 2, and the file count
    // ends at 1.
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
  // A name holding a line break would read back as several names: it is left out, and counted.
  int leftOut = 0;
  for (int i = 0; i < files.Count(); ++i) {
    if (!files.Selected(i)) continue;
    const std::string entry = files.At(i);
    const std::string line = wholeEntries ? entry : ExtractFileName(entry);
    if (line.find_first_of("\r\n") != std::string::npos) {
      ++leftOut;
      continue;
    }
    content += line;
    content += "\r\n";
    ++lines;
  }
  // Said on two ways out, with nothing to write and after a finished save, but not after a cancel
  // or a failed write.
  const auto sayLeftOut = [&] {
    if (leftOut > 0)
      host.ShowMessage(CpText(kLineBreaksLeftOut[0]) + std::to_string(leftOut) + CpText(kLineBreaksLeftOut[1]));
  };
  // Each selected name held a line break, so no path is asked for and no file is written.
  if (lines == 0) {
    sayLeftOut();
    return;
  }
  const auto path = host.AskSavePath();
  if (!path) return;
  if (const std::uint32_t error = SaveToFile(*path, content); error != ERROR_SUCCESS) {
    host.ShowMessage(CpText("无法写入文件 ") + *path + CpText("：") + ErrorText(error));
    return;
  }
  host.ShowInformation(CpText(kExportDone) + std::to_string(lines));
  sayLeftOut();
}

void DeleteSelectedFiles(ListCommandHost& host) { DeleteFiles(host, true); }

void DeleteAllFiles(ListCommandHost& host) { DeleteFiles(host, false); }

}  // namespace velloran
