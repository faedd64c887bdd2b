// The window's list boxes: a list model over code-page entries that implements the core's EntryList,
// and the view that shows it (multi-select with Ctrl and Shift, rows 12 pixels high, a horizontal
// scroll extent like a list box's). The selection lives in the view's selection model, so mouse,
// keyboard and the core all see one selection.
//
// A search fills a list with up to millions of entries, so every part costs the same per entry
// whatever the list's length: the texts are packed into blocks (PackedTexts), appends are shown to
// the view in batches a few times a second, and the view places row i at i * 12 pixels instead of
// laying out every row each time rows are added. The list itself (Count, At) has the appends at
// once; every other operation shows them first.
#pragma once

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QTimer>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "worklist/entry_list.h"

class QItemSelectionModel;

namespace velloran::ui {

// Texts in order, packed into blocks of bytes. A text is stored as its folder part (up to the last
// "/") and its name; consecutive texts of one folder, as a search lists them, share one copy of the
// folder. So a text costs its name's bytes plus a dozen bytes, with no object or heap block of its
// own. Erased texts leave dead bytes behind until those outweigh the live ones; then the blocks are
// packed anew.
class PackedTexts {
 public:
  [[nodiscard]] std::size_t Count() const { return m_rows.size(); }
  // The folder part and the name of a text; valid until the texts next change.
  [[nodiscard]] std::pair<std::string_view, std::string_view> Parts(std::size_t index) const;
  [[nodiscard]] std::string At(std::size_t index) const;
  void Append(std::string_view text);
  // Erases the texts [first, last).
  void Erase(std::size_t first, std::size_t last);
  void Clear();
  // The bytes of the blocks the texts are packed into.
  [[nodiscard]] std::size_t HeldBytes() const;

 private:
  // Records in blocks; a record's address is its block number in the high half and its offset in
  // the low half.
  struct Arena {
    struct Block {
      std::unique_ptr<char[]> bytes;
      std::size_t size = 0, used = 0;
    };
    std::vector<Block> blocks;
    std::pair<std::uint64_t, char*> Place(std::size_t bytes);
    [[nodiscard]] const char* Data(std::uint64_t address) const {
      return blocks[address >> 32].bytes.get() + (address & 0xffffffffu);
    }
  };
  [[nodiscard]] std::string_view Folder(std::size_t id) const;
  [[nodiscard]] std::size_t RowBytes(std::size_t index) const;
  void Compact();

  Arena m_names;    // a row: folder number, name length, name
  Arena m_folders;  // a folder: length, text
  std::vector<std::uint64_t> m_rows, m_folderAddresses;
  std::size_t m_liveBytes = 0, m_deadBytes = 0;
};

class EntryListModel final : public QAbstractListModel, public EntryList {
  Q_OBJECT

 public:
  explicit EntryListModel(QObject* parent = nullptr);

  // EntryList
  int Count() const override { return static_cast<int>(m_texts.Count()); }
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

  // Shows the appends made since the last flush.
  void FlushAppends();

  void SetSelectionModel(QItemSelectionModel* selection) { m_selection = selection; }

  // QAbstractListModel
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  void CheckIndex(int index) const;

  PackedTexts m_texts;
  int m_shown = 0;  // rows the view knows of; the rest are appends not yet shown
  QTimer m_flushTimer;
  QItemSelectionModel* m_selection = nullptr;
};

class TListBox final : public QAbstractItemView {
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

  // QAbstractItemView
  QRect visualRect(const QModelIndex& index) const override;
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
  QModelIndex indexAt(const QPoint& point) const override;

 signals:
  // A click on an entry (the focused entry is then the clicked one).
  void EntryClicked();

 protected:
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  int horizontalOffset() const override;
  int verticalOffset() const override;
  bool isIndexHidden(const QModelIndex&) const override { return false; }
  void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
  QRegion visualRegionForSelection(const QItemSelection& selection) const override;
  void updateGeometries() override;
  void scrollContentsBy(int dx, int dy) override;
  void rowsInserted(const QModelIndex& parent, int start, int end) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  [[nodiscard]] int TopRow() const;
  // Rows that fit the viewport whole (at least one).
  [[nodiscard]] int PageRows() const;
  // A row's width: the scroll extent, or the viewport's width when that is wider.
  [[nodiscard]] int RowWidth() const;

  EntryListModel* m_model;
  int m_scrollWidth = 0;
  bool m_layingOut = false;
  // Advances of the characters met so far in the list's font (-1: not measured yet); a search
  // measures every entry, and shaping each whole text anew would cost more than the search itself.
  mutable std::vector<int> m_advances;
  // The same for the two-byte characters of the code page, by their two bytes.
  mutable std::vector<int> m_pairAdvances;
  // The folder part of the last text measured and its width: a search measures entry after entry
  // of one folder.
  mutable std::string m_lastFolder;
  mutable int m_lastFolderWidth = 0;
  [[nodiscard]] int MeasureText(std::string_view text) const;
};

}  // namespace velloran::ui
