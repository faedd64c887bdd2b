// The window's file dialogs: the open-file dialog for adding files, the folder dialog, and the save
// dialog dlgSave1 of the export. Paths come back in the code page. Tests install a DialogScript: the
// dialogs are then not shown, their titles are recorded and the script's results are returned.
#pragma once

#include <QFileDialog>
#include <QString>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>


namespace velloran::ui {

class DialogScript {
 public:
  DialogScript();
  ~DialogScript();
  DialogScript(const DialogScript&) = delete;
  DialogScript& operator=(const DialogScript&) = delete;

  std::vector<QString> titles;  // the title of every dialog asked for, in order
  // Results in order, as code-page paths; nullopt (or nothing left) means cancel.
  std::deque<std::optional<std::vector<std::string>>> results;
};

// dlgSave1's dialog: asks before replacing a file and refuses a name in a folder that does not exist
// (it says so and stays open).
class TextSaveDialog : public QFileDialog {
  Q_OBJECT

 public:
  explicit TextSaveDialog(QWidget* owner);
  void accept() override;
};

// The dialogs as the commands show them, for the commands and for pictures of them.
[[nodiscard]] std::unique_ptr<QFileDialog> MakeOpenFilesDialog(QWidget* owner);
[[nodiscard]] std::unique_ptr<TextSaveDialog> MakeSaveTextDialog(QWidget* owner);

// OpenDialog1: several existing files, hidden files shown, starting in the current directory.
[[nodiscard]] std::optional<std::vector<std::string>> OpenFilesDialog(QWidget* owner);
// The folder dialog with the given title.
[[nodiscard]] std::optional<std::string> FolderDialog(QWidget* owner, const QString& title);
// dlgSave1: one text-file filter, default extension "txt", asks before replacing a file.
[[nodiscard]] std::optional<std::string> SaveTextDialog(QWidget* owner);

}  // namespace velloran::ui
