/*
 * Asks the user for files, a folder or a save path and returns the answer as code-page paths, or
 * nullopt on cancel. The functions that return paths look at g_script first: while a DialogScript
 * is registered they open nothing, record the title and take the next queued result. Otherwise a
 * QFileDialog goes through Prepare, which selects Qt's own widgets and puts ChineseFileColumns
 * over the file model, and the chosen paths pass through ToCp. Saving uses TextSaveDialog, which
 * checks the target folder before it lets the dialog close.
 */
#include "ui/dialogs.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QStringList>
#include <QTreeView>

#include "ui/cp_text.h"
#include "ui/message_box.h"

namespace velloran::ui {

namespace {

// Not owned: a DialogScript registers itself here for its lifetime. Null means real dialogs are
// shown.
DialogScript* g_script = nullptr;

// Needs g_script to be set. An exhausted queue gives nullopt, which callers treat like a cancelled
// dialog.
std::optional<std::vector<std::string>> Scripted(const QString& title) {
  g_script->titles.push_back(title);
  std::optional<std::vector<std::string>> result;
  if (!g_script->results.empty()) {
    // Moves the queued answer out before pop_front destroys its slot.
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

// The dialog's file list in Chinese whatever the system locale: Qt's file model writes sizes and
// dates in the system's locale and names a folder's type with a text its Chinese translation lacks.
// Sizes, types and dates are written again here from the file itself.
class ChineseFileColumns : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    // Only the displayed text of the columns after the name is replaced; icons, alignment and
    // other roles still come from the model beneath.
    if (role != Qt::DisplayRole || !files || index.column() == 0) return QIdentityProxyModel::data(index, role);
    // fileInfo() expects an index of the file model itself, so the proxy's index is mapped first.
    const QFileInfo info = files->fileInfo(mapToSource(index));
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    switch (index.column()) {
      case 1:
        if (info.isDir()) return QString();
        // 1023 is shown as a plain byte count; 1536 becomes 1.5 in units of 1024, with one
        // decimal.
        return info.size() < 1024 ? QStringLiteral("%1 字节").arg(info.size())
                                  : chinese.formattedDataSize(info.size(), 1, QLocale::DataSizeTraditionalFormat);
      case 2:
        if (info.isDir()) return QStringLiteral("文件夹");
        // isDir() and exists() follow links, so a link to a folder was already named a folder
        // above, and this catches only links whose target is gone. A link to an existing file is
        // named by its suffix below.
        if (info.isSymLink() && !info.exists()) return QStringLiteral("快捷方式");
        // suffix() is the part after the last dot, so "a.tar.gz" is labelled by "gz".
        return info.suffix().isEmpty() ? QStringLiteral("文件") : info.suffix() + QStringLiteral(" 文件");
      case 3:
        return chinese.toString(info.lastModified(), QStringLiteral("yyyy/M/d H:mm"));
      default:
        return QIdentityProxyModel::data(index, role);
    }
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    static const char* const kHeaders[] = {"名称", "大小", "类型", "修改日期"};
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 4)
      return QString::fromUtf8(kHeaders[section]);
    return QIdentityProxyModel::headerData(section, orientation, role);
  }
};

// Qt's own dialog, so that hidden files, the filters and the checks behave the same everywhere.
void Prepare(QFileDialog& dialog) {
  // Has to come first: Qt's widgets must be in use for setProxyModel to take effect and for the
  // child lookups below to find anything.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  dialog.setSizeGripEnabled(true);
  // The dialog is the proxy's parent and so deletes it.
  dialog.setProxyModel(new ChineseFileColumns(&dialog));
  // Every column as wide as what it shows, once the folder is listed (by Qt's worker thread).
  auto* files = dialog.findChild<QFileSystemModel*>();
  // "treeView" is an object name inside Qt's dialog. If it is not found, the columns merely keep
  // their default widths.
  auto* details = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
  if (files && details) {
    // With details as the context object, the connection ends when the view is destroyed, so the
    // captured pointer is not used after that.
    QObject::connect(files, &QFileSystemModel::directoryLoaded, details, [details] {
      details->header()->resizeSections(QHeaderView::ResizeToContents);
    });
  }
}

}  // namespace

DialogScript::DialogScript() { g_script = this; }
DialogScript::~DialogScript() {
  // An older script destroyed after a newer one has registered leaves the newer in place.
  // Destroying the current one does not bring an earlier one back.
  if (g_script == this) g_script = nullptr;
}

const QString kOpenFilesTitle = QStringLiteral("请选择需要修改属性的文件 - 添加文件");

std::unique_ptr<QFileDialog> MakeOpenFilesDialog(QWidget* owner) {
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
  auto dialog = std::make_unique<QFileDialog>(owner, kOpenFilesTitle, QDir::currentPath());
  Prepare(*dialog);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // Adds to the dialog's existing filter, so that hidden and system files can be picked too.
  dialog->setFilter(dialog->filter() | QDir::Hidden | QDir::System);
  dialog->setNameFilters(filters);
  dialog->selectNameFilter(filters.front());
  return dialog;
}

std::optional<std::vector<std::string>> OpenFilesDialog(QWidget* owner) {
  if (g_script) return Scripted(kOpenFilesTitle);
  const auto dialog = MakeOpenFilesDialog(owner);
  if (dialog->exec() != QDialog::Accepted) return std::nullopt;
  return ToCpPaths(dialog->selectedFiles());
}

std::optional<std::string> FolderDialog(QWidget* owner, const QString& title) {
  if (g_script) {
    auto result = Scripted(title);
    // An empty list counts as a cancel, just like nullopt, which also keeps front() valid.
    if (!result || result->empty()) return std::nullopt;
    return result->front();
  }
  QFileDialog dialog(owner, title, QDir::homePath());
  Prepare(dialog);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  // The selection is read only after an accepted exec(), and an empty one is treated as a cancel.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return ToCp(dialog.selectedFiles().front());
}

TextSaveDialog::TextSaveDialog(QWidget* owner) : QFileDialog(owner) {
  Prepare(*this);
  setAcceptMode(QFileDialog::AcceptSave);
  setFileMode(QFileDialog::AnyFile);
  setNameFilter(QStringLiteral("文本文件(*.txt) (*.txt)"));
  // A typed name without a suffix gets this one: "list" becomes "list.txt".
  setDefaultSuffix(QStringLiteral("txt"));
}

// Runs when the user confirms. Returning without calling the base class leaves the dialog open, so
// after the message the path can be corrected. An empty selection is left to the base class.
void TextSaveDialog::accept() {
  const QStringList files = selectedFiles();
  if (!files.isEmpty()) {
    // Only the folder part is checked, since the file itself may not exist yet.
    const QDir folder = QFileInfo(files.front()).dir();
    if (!folder.exists()) {
      ShowMessage(this, QDir::toNativeSeparators(folder.absolutePath()) +
                            QStringLiteral("\n路径不存在。请检查路径是否正确。"));
      return;
    }
  }
  QFileDialog::accept();
}

std::unique_ptr<TextSaveDialog> MakeSaveTextDialog(QWidget* owner) {
  return std::make_unique<TextSaveDialog>(owner);
}

std::optional<std::string> SaveTextDialog(QWidget* owner) {
  if (g_script) {
    // The real save dialog is given no title of its own here, so a script records an empty one.
    auto result = Scripted(QString());
    if (!result || result->empty()) return std::nullopt;
    return result->front();
  }
  const auto dialog = MakeSaveTextDialog(owner);
  if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return std::nullopt;
  return ToCp(dialog->selectedFiles().front());
}

}  // namespace velloran::ui
