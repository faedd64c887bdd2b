// The window's list boxes: a list model over code-page entries that implements the core's EntryList,
// and the view that shows it (multi-select with Ctrl and Shift, rows 12 pixels high, a horizontal
// scroll extent like a list box's). The selection lives in the view's selection model, so mouse,
// keyboard and the core all see one selection. Appends are shown to the view in batches at the next
// event-loop turn, which keeps a million appends cheap; every other operation shows them first.
#pragma once

#include <QAbstractListModel>
#include <QListView>

#include <string>
#include <vector>

#include "worklist/entry_list.h"

class QItemSelectionModel;

namespace velloran::ui {

class EntryListModel final : public QAbstractListModel, public EntryList {
  Q_OBJECT

 public:
  explicit EntryListModel(QObject* parent = nullptr);

  // EntryList
  int Count() const override { return static_cast<int>(m_entries.size()); }
  std::string At(int index) const override;
  bool Selected(int index) const override;
  void SetSelected(int index, bool selected) override;
  void Append(const std::string& text) override;
  void Delete(int index) override;
  void Clear() override;

  // Whole-list selection changes in one step (a million single marks would be slow).
  void SelectAllEntries();
  void SelectNoEntries();
  void InvertEntries();
  // Removes every selected entry in one pass; false when none was selected.
  bool RemoveSelectedEntries();

  // Shows the appends made since the last turn of the event loop.
  void FlushAppends();

  void SetSelectionModel(QItemSelectionModel* selection) { m_selection = selection; }
  void ReserveEntries(std::size_t n) { m_entries.reserve(n); }

  // QAbstractListModel
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  void CheckIndex(int index) const;

  std::vector<std::string> m_entries;
  int m_shown = 0;  // rows the view knows of; the rest are appends not yet shown
  bool m_flushQueued = false;
  QItemSelectionModel* m_selection = nullptr;
};

class TListBox final : public QListView {
  Q_OBJECT

 public:
  explicit TListBox(QWidget* parent = nullptr);

  EntryListModel& Entries() { return *m_model; }
  // The horizontal scroll extent in pixels (the list box's ScrollWidth).
  void SetScrollWidth(int pixels);
  [[nodiscard]] int ScrollWidth() const { return m_scrollWidth; }
  // Width of an entry's text in the list's font.
  [[nodiscard]] int TextWidth(const std::string& text) const;
  // The focused entry (the one clicked last), -1 when none.
  [[nodiscard]] int FocusedIndex() const;

 signals:
  // A click on an entry (the focused entry is then the clicked one).
  void EntryClicked();

 private:
  EntryListModel* m_model;
  int m_scrollWidth = 0;
};

}  // namespace velloran::ui
