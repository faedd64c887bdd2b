#include "ui/list_box.h"

#include <QItemSelectionModel>
#include <QPainter>
#include <QStyledItemDelegate>

#include <algorithm>
#include <stdexcept>

#include "ui/cp_text.h"

namespace velloran::ui {

namespace {

constexpr int kRowHeight = 12;

// Every row is one list-box line: 12 pixels high and as wide as the scroll extent, so the view's
// horizontal range is the extent (with uniform rows the view asks only one row for its size).
class RowDelegate final : public QStyledItemDelegate {
 public:
  RowDelegate(const TListBox* view, QObject* parent) : QStyledItemDelegate(parent), m_view(view) {}
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return {m_view->ScrollWidth(), kRowHeight};
  }
  void Changed() { emit sizeHintChanged(QModelIndex()); }

  // One line of text on a 12-pixel row, baseline 10 pixels down like a list box's: centring the
  // font's taller line box in the row would cut off underscores and descenders.
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette::ColorGroup group =
        option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
    if (selected) painter->fillRect(option.rect, option.palette.brush(group, QPalette::Highlight));
    painter->setFont(option.font);
    painter->setPen(option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(QPointF(option.rect.left() + 2, option.rect.top() + 10),
                      index.data(Qt::DisplayRole).toString());
    if (option.state & QStyle::State_HasFocus) {
      painter->setPen(QPen(option.palette.color(group, QPalette::Text), 1, Qt::DotLine));
      painter->setBrush(Qt::NoBrush);
      painter->drawRect(option.rect.adjusted(0, 0, -1, -1));
    }
  }

 private:
  const TListBox* m_view;
};

}  // namespace

EntryListModel::EntryListModel(QObject* parent) : QAbstractListModel(parent) {}

void EntryListModel::CheckIndex(int index) const {
  if (index < 0 || index >= Count())
    throw std::out_of_range("list index out of bounds (" + std::to_string(index) + ")");
}

std::string EntryListModel::At(int index) const {
  CheckIndex(index);
  return m_entries[static_cast<std::size_t>(index)];
}

bool EntryListModel::Selected(int index) const {
  CheckIndex(index);
  // An entry the view does not show yet was appended after the last turn: never selected.
  if (index >= m_shown || !m_selection) return false;
  return m_selection->isSelected(this->index(index));
}

void EntryListModel::SetSelected(int index, bool selected) {
  CheckIndex(index);
  FlushAppends();
  if (m_selection)
    m_selection->select(this->index(index),
                        selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect);
}

void EntryListModel::Append(const std::string& text) {
  m_entries.push_back(text);
  if (!m_flushQueued) {
    m_flushQueued = true;
    QMetaObject::invokeMethod(this, &EntryListModel::FlushAppends, Qt::QueuedConnection);
  }
}

void EntryListModel::FlushAppends() {
  m_flushQueued = false;
  const int count = Count();
  if (m_shown >= count) return;
  beginInsertRows(QModelIndex(), m_shown, count - 1);
  m_shown = count;
  endInsertRows();
}

void EntryListModel::Delete(int index) {
  CheckIndex(index);
  FlushAppends();
  beginRemoveRows(QModelIndex(), index, index);
  m_entries.erase(m_entries.begin() + index);
  --m_shown;
  endRemoveRows();
}

void EntryListModel::Clear() {
  beginResetModel();
  m_entries.clear();
  m_shown = 0;
  endResetModel();
}

void EntryListModel::SelectAllEntries() {
  FlushAppends();
  if (!m_selection || m_shown == 0) return;
  m_selection->select(QItemSelection(index(0), index(m_shown - 1)), QItemSelectionModel::Select);
}

void EntryListModel::SelectNoEntries() {
  FlushAppends();
  if (m_selection) m_selection->clearSelection();
}

void EntryListModel::InvertEntries() {
  FlushAppends();
  if (!m_selection || m_shown == 0) return;
  m_selection->select(QItemSelection(index(0), index(m_shown - 1)), QItemSelectionModel::Toggle);
}

bool EntryListModel::RemoveSelectedEntries() {
  FlushAppends();
  if (!m_selection || !m_selection->hasSelection()) return false;
  std::vector<int> rows;
  for (const QModelIndex& i : m_selection->selectedRows()) rows.push_back(i.row());
  if (rows.empty()) return false;
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  // Remove runs of neighbouring rows from the end, so earlier row numbers stay valid.
  std::size_t end = rows.size();
  while (end > 0) {
    std::size_t begin = end - 1;
    while (begin > 0 && rows[begin - 1] + 1 == rows[begin]) --begin;
    const int first = rows[begin], last = rows[end - 1];
    beginRemoveRows(QModelIndex(), first, last);
    m_entries.erase(m_entries.begin() + first, m_entries.begin() + last + 1);
    m_shown -= last - first + 1;
    endRemoveRows();
    end = begin;
  }
  return true;
}

int EntryListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : m_shown;
}

QVariant EntryListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= m_shown) return {};
  if (role == Qt::DisplayRole)
    return FromCp(m_entries[static_cast<std::size_t>(index.row())]);
  return {};
}

TListBox::TListBox(QWidget* parent) : QListView(parent), m_model(new EntryListModel(this)) {
  setModel(m_model);
  m_model->SetSelectionModel(selectionModel());
  setItemDelegate(new RowDelegate(this, this));
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setUniformItemSizes(true);
  setTextElideMode(Qt::ElideNone);
  setWordWrap(false);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  connect(this, &QListView::clicked, this, [this](const QModelIndex&) { emit EntryClicked(); });
}

void TListBox::SetScrollWidth(int pixels) {
  if (pixels == m_scrollWidth) return;
  m_scrollWidth = pixels;
  static_cast<RowDelegate*>(itemDelegate())->Changed();
}

int TListBox::TextWidth(const std::string& text) const {
  return fontMetrics().horizontalAdvance(FromCp(text));
}

int TListBox::FocusedIndex() const {
  const QModelIndex current = currentIndex();
  return current.isValid() ? current.row() : -1;
}

}  // namespace velloran::ui
