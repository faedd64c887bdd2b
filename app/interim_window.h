// A stand-in for the main window until TForm1 is wired in: the two work lists, their counters and
// the hand-off entry points, with the same names TForm1 uses.
#pragma once

#include <QAbstractListModel>
#include <QLabel>
#include <QListView>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "ui/cp_text.h"
#include "worklist/entry_list.h"

namespace velloran::ui {

// Collects paths from the command line or a later start in two lists and shows how many each
// holds. Kind 1 selects the directory list and any other kind the file list, in the constructor as
// in OnCopyData. Each list is at once the EntryList that gets edited and the Qt model behind its
// view, so edits reach the view through the model's signals. The counter labels don't follow those
// signals: ShowCounts has to run after a change.
struct CommandLineEntry {
  unsigned kind = 0;
  std::string path;
};

class InterimListModel final : public QAbstractListModel, public EntryList {
 public:
  int Count() const override { return static_cast<int>(m_entries.size()); }
  std::string At(int index) const override { return m_entries.at(static_cast<std::size_t>(index)); }
  bool Selected(int) const override { return false; }
  void SetSelected(int, bool) override {}
  // The new row goes behind the last one, so its position is the old count: with 3 entries, row 3
  // is announced. The begin call has to come before push_back, while Count() still gives 3.
  void Append(const std::string& text) override {
    beginInsertRows({}, Count(), Count());
    m_entries.push_back(text);
    endInsertRows();
  }
  void Delete(int index) override {
    beginRemoveRows({}, index, index);
    m_entries.erase(m_entries.begin() + index);
    endRemoveRows();
  }
  void Clear() override {
    beginResetModel();
    m_entries.clear();
    endResetModel();
  }
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : Count(); }
  QVariant data(const QModelIndex& index, int role) const override {
    // An empty value for the other roles leaves the view its default look.
    if (role != Qt::DisplayRole) return {};
    return FromCp(m_entries.at(static_cast<std::size_t>(index.row())));
  }

 private:
  std::vector<std::string> m_entries;
};

class TForm1 final : public QWidget {
 public:
  explicit TForm1(std::optional<CommandLineEntry> entry = std::nullopt) {
    setWindowTitle(QStringLiteral("Velloran"));
    resize(567, 480);
    auto* layout = new QVBoxLayout(this);
    // The tuples hold the addresses of the member pointers, so the loop fills the members
    // themselves. ShowCounts dereferences both labels and can run only after it.
    for (auto [view, model, label, name, counter] :
         {std::tuple{&m_filesView, &m_files, &m_srcCount, "lstFiles", "stSrcCount"},
          std::tuple{&m_dirsView, &m_dirs, &m_dirCount, "lstDirs", "lblDirCount"}}) {
      *view = new QListView(this);
      (*view)->setObjectName(QString::fromLatin1(name));
      (*view)->setModel(model);
      *label = new QLabel(QStringLiteral("0"), this);
      (*label)->setObjectName(QString::fromLatin1(counter));
      layout->addWidget(*view);
      layout->addWidget(*label);
    }
    if (entry) (entry->kind == 1 ? m_dirs : m_files).Append(entry->path);
    ShowCounts();
  }

  // The text ends at its first NUL; without one, find gives npos and substr keeps it whole.
  void OnCopyData(unsigned kind, const std::string& text) {
    (kind == 1 ? m_dirs : m_files).Append(text.substr(0, text.find('\0')));
    ShowCounts();
  }
  void BringToFront() {
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
  }

 private:
  void ShowCounts() {
    m_srcCount->setText(QString::number(m_files.Count()));
    m_dirCount->setText(QString::number(m_dirs.Count()));
  }
  // setModel takes no ownership: the models belong to the window.
  InterimListModel m_files, m_dirs;
  QListView* m_filesView = nullptr;
  QListView* m_dirsView = nullptr;
  QLabel* m_srcCount = nullptr;
  QLabel* m_dirCount = nullptr;
};

}  // namespace velloran::ui
