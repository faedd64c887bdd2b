#include "ui/dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QStringList>

#include "ui/cp_text.h"

namespace velloran::ui {

namespace {

DialogScript* g_script = nullptr;

std::optional<std::vector<std::string>> Scripted(const QString& title) {
  g_script->titles.push_back(title);
  std::optional<std::vector<std::string>> result;
  if (!g_script->results.empty()) {
    result.swap(g_script->results.front());
    g_script->results.pop_front();
  }
  return result;
}

std::vector<std::string> ToCpPaths(const QStringList& paths) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(paths.size()));
  for (const QString& path : paths) out.push_back(ToCp(path));
  return out;
}

// Qt's own dialog, so that hidden files, the filters and the checks behave the same everywhere.
void Prepare(QFileDialog& dialog) {
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  dialog.setSizeGripEnabled(true);
}

}  // namespace

DialogScript::DialogScript() { g_script = this; }
DialogScript::~DialogScript() {
  if (g_script == this) g_script = nullptr;
}

std::optional<std::vector<std::string>> OpenFilesDialog(QWidget* owner) {
  const QString title = QStringLiteral("请选择需要修改属性的文件 - 添加文件");
  if (g_script) return Scripted(title);
  // Each row: the caption as the user sees it, then the patterns the dialog filters with (letter
  // case is ignored, as on the file systems these patterns come from).
  const QStringList filters = {
      QStringLiteral("图片文件(*.jpg;*.jpeg) (*.jpg *.jpeg *.JPG *.JPEG *.Jpg *.Jpeg)"),
      QStringLiteral("可执行文件(*.exe) (*.exe *.EXE)"),
      QStringLiteral("网页文件(*.htm;*.html) (*.htm *.html *.HTM *.HTML)"),
      QStringLiteral("ASP文件(*.asp;*.aspx) (*.asp *.aspx *.ASP *.ASPX)"),
      QStringLiteral("JSP文件(*.jsp;*.jspf) (*.jsp *.jspf *.JSP *.JSPF)"),
      QStringLiteral("所有文件(*.*) (*)"),
  };
  QFileDialog dialog(owner, title, QDir::currentPath());
  Prepare(dialog);
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFilter(dialog.filter() | QDir::Hidden | QDir::System);
  dialog.setNameFilters(filters);
  dialog.selectNameFilter(filters.front());
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return ToCpPaths(dialog.selectedFiles());
}

std::optional<std::string> FolderDialog(QWidget* owner, const QString& title) {
  if (g_script) {
    auto result = Scripted(title);
    if (!result || result->empty()) return std::nullopt;
    return result->front();
  }
  QFileDialog dialog(owner, title, QDir::homePath());
  Prepare(dialog);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return ToCp(dialog.selectedFiles().front());
}

std::optional<std::string> SaveTextDialog(QWidget* owner) {
  if (g_script) {
    auto result = Scripted(QString());
    if (!result || result->empty()) return std::nullopt;
    return result->front();
  }
  QFileDialog dialog(owner);
  Prepare(dialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(QStringLiteral("文本文件(*.txt) (*.txt)"));
  dialog.setDefaultSuffix(QStringLiteral("txt"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return ToCp(dialog.selectedFiles().front());
}

}  // namespace velloran::ui
