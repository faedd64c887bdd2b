#include "ui/list_box.h"

#include <QEvent>
#include <QItemSelectionModel>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "ui/cp_text.h"

namespace velloran::ui {

namespace {

constexpr int kRowHeight = 12;
// How long appends wait before the view is told of them.
constexpr int kFlushMs = 100;
// The blocks the texts are packed into; a longer text gets a block of its own.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

// A text's length in front of it, seven bits a byte (one byte below 128, two below 16384).
std::size_t LengthBytes(std::size_t length) {
  std::size_t bytes = 1;
  for (; length >= 0x80; length >>= 7) ++bytes;
  return bytes;
}

std::string_view ReadRecord(const char* record) {
  std::size_t length = 0, i = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(record[i++]);
    length |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) break;
  }
  return {record + i, length};
}

int FloorDiv(int value, int by) { return value >= 0 ? value / by : -((-value + by - 1) / by); }

// Every row is one list-box line: 12 pixels high and as wide as the scroll extent.
class RowDelegate final : public QStyledItemDelegate {
 public:
  RowDelegate(const TListBox* view, QObject* parent) : QStyledItemDelegate(parent), m_view(view) {}
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return {m_view->ScrollWidth(), kRowHeight};
  }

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

// --- packed texts ---

std::size_t PackedTexts::RecordSize(std::string_view text) {
  return LengthBytes(text.size()) + text.size();
}

std::string_view PackedTexts::At(std::size_t index) const {
  const std::uint64_t address = m_rows[index];
  return ReadRecord(m_blocks[address >> 32].bytes.get() + (address & 0xffffffffu));
}

// Room for a record of BYTES at the end of the last block, or in a new one; records the row.
char* PackedTexts::Place(std::size_t bytes) {
  if (m_blocks.empty() || m_blocks.back().size - m_blocks.back().used < bytes) {
    Block block;
    block.size = std::max(bytes, kBlockBytes);
    // Left uninitialised: the pages of a block cost memory only once texts are written to them.
    block.bytes = std::make_unique_for_overwrite<char[]>(block.size);
    m_blocks.push_back(std::move(block));
  }
  Block& block = m_blocks.back();
  m_rows.push_back(Address(m_blocks.size() - 1, block.used));
  char* record = block.bytes.get() + block.used;
  block.used += bytes;
  return record;
}

void PackedTexts::Append(std::string_view text) {
  const std::size_t bytes = RecordSize(text);
  char* out = Place(bytes);
  std::size_t length = text.size();
  for (; length >= 0x80; length >>= 7) *out++ = static_cast<char>((length & 0x7f) | 0x80);
  *out++ = static_cast<char>(length);
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  m_liveBytes += bytes;
}

void PackedTexts::Erase(std::size_t first, std::size_t last) {
  if (first >= last) return;
  std::size_t bytes = 0;
  for (std::size_t i = first; i < last; ++i) bytes += RecordSize(At(i));
  m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(first),
               m_rows.begin() + static_cast<std::ptrdiff_t>(last));
  m_liveBytes -= bytes;
  m_deadBytes += bytes;
  if (m_rows.empty())
    Clear();
  else if (m_deadBytes > m_liveBytes && m_deadBytes >= kBlockBytes)
    Compact();
}

// Packs the live records into new blocks, in order; an old block is freed as soon as its last
// live record is copied (the rows are in the order of their addresses), so memory never grows.
void PackedTexts::Compact() {
  std::vector<Block> old = std::move(m_blocks);
  m_blocks.clear();
  std::vector<std::uint64_t> rows = std::move(m_rows);
  m_rows.clear();
  m_rows.reserve(rows.size());
  std::size_t oldBlock = 0;
  for (const std::uint64_t address : rows) {
    for (; oldBlock < (address >> 32); ++oldBlock) old[oldBlock].bytes.reset();
    const char* record = old[oldBlock].bytes.get() + (address & 0xffffffffu);
    const std::size_t bytes = RecordSize(ReadRecord(record));
    std::memcpy(Place(bytes), record, bytes);
  }
  m_deadBytes = 0;
}

void PackedTexts::Clear() {
  std::vector<Block>().swap(m_blocks);
  std::vector<std::uint64_t>().swap(m_rows);
  m_liveBytes = m_deadBytes = 0;
}

// --- the model ---

EntryListModel::EntryListModel(QObject* parent) : QAbstractListModel(parent) {
  m_flushTimer.setSingleShot(true);
  m_flushTimer.setInterval(kFlushMs);
  connect(&m_flushTimer, &QTimer::timeout, this, &EntryListModel::FlushAppends);
}

void EntryListModel::CheckIndex(int index) const {
  if (index < 0 || index >= Count())
    throw std::out_of_range("list index out of bounds (" + std::to_string(index) + ")");
}

std::string EntryListModel::At(int index) const { return std::string(Text(index)); }

std::string_view EntryListModel::Text(int index) const {
  CheckIndex(index);
  return m_texts.At(static_cast<std::size_t>(index));
}

bool EntryListModel::Selected(int index) const {
  CheckIndex(index);
  // An entry the view does not show yet was appended after the last flush: never selected.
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
  m_texts.Append(text);
  if (!m_flushTimer.isActive()) m_flushTimer.start();
}

void EntryListModel::FlushAppends() {
  m_flushTimer.stop();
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
  m_texts.Erase(static_cast<std::size_t>(index), static_cast<std::size_t>(index) + 1);
  --m_shown;
  endRemoveRows();
}

void EntryListModel::Clear() {
  beginResetModel();
  m_texts.Clear();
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
    m_texts.Erase(static_cast<std::size_t>(first), static_cast<std::size_t>(last) + 1);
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
    return FromCp(std::string(m_texts.At(static_cast<std::size_t>(index.row()))));
  return {};
}

// --- the view ---

TListBox::TListBox(QWidget* parent) : QAbstractItemView(parent), m_model(new EntryListModel(this)) {
  setModel(m_model);
  m_model->SetSelectionModel(selectionModel());
  setItemDelegate(new RowDelegate(this, this));
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setTextElideMode(Qt::ElideNone);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex&) { emit EntryClicked(); });
  // Removed rows: new scroll ranges, and the rows below move up.
  connect(m_model, &QAbstractItemModel::rowsRemoved, this, [this] {
    updateGeometries();
    viewport()->update();
  });
}

int TListBox::TopRow() const { return verticalScrollBar()->value(); }
int TListBox::PageRows() const { return std::max(1, viewport()->height() / kRowHeight); }
int TListBox::RowWidth() const { return std::max(m_scrollWidth, viewport()->width()); }

void TListBox::SetScrollWidth(int pixels) {
  if (pixels == m_scrollWidth) return;
  m_scrollWidth = pixels;
  updateGeometries();
  viewport()->update();
}

QRect TListBox::visualRect(const QModelIndex& index) const {
  if (!index.isValid() || index.model() != m_model || index.row() >= m_model->rowCount()) return {};
  return {-horizontalOffset(), (index.row() - TopRow()) * kRowHeight, RowWidth(), kRowHeight};
}

QModelIndex TListBox::indexAt(const QPoint& point) const {
  if (point.y() < 0) return {};
  const int row = TopRow() + point.y() / kRowHeight;
  const int x = point.x() + horizontalOffset();
  if (row >= m_model->rowCount() || x < 0 || x >= RowWidth()) return {};
  return m_model->index(row, 0);
}

// Scrolling is vertical only: a row is brought to the top or the bottom of the view, whichever
// is nearer; the horizontal position stays.
void TListBox::scrollTo(const QModelIndex& index, ScrollHint hint) {
  if (!index.isValid() || index.model() != m_model) return;
  const int row = index.row(), top = TopRow(), page = PageRows();
  int value = top;
  switch (hint) {
    case EnsureVisible:
      if (row < top)
        value = row;
      else if (row >= top + page)
        value = row - page + 1;
      else
        viewport()->update(visualRect(index));
      break;
    case PositionAtTop:
      value = row;
      break;
    case PositionAtBottom:
      value = row - page + 1;
      break;
    case PositionAtCenter:
      value = row - page / 2;
      break;
  }
  verticalScrollBar()->setValue(value);
}

QModelIndex TListBox::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
  const int rows = m_model->rowCount();
  if (rows == 0) return {};
  const QModelIndex current = currentIndex();
  if (!current.isValid()) return m_model->index(0, 0);
  // A page moves by one row fewer than the view shows, so one row stays in sight.
  const int page = std::max(1, PageRows() - 1);
  int row = current.row();
  switch (action) {
    case MoveUp:
    case MovePrevious:
      --row;
      break;
    case MoveDown:
    case MoveNext:
      ++row;
      break;
    case MovePageUp:
      row -= page;
      break;
    case MovePageDown:
      row += page;
      break;
    case MoveHome:
      row = 0;
      break;
    case MoveEnd:
      row = rows - 1;
      break;
    case MoveLeft:
    case MoveRight:
      break;
  }
  return m_model->index(std::clamp(row, 0, rows - 1), 0);
}

int TListBox::horizontalOffset() const { return horizontalScrollBar()->value(); }
int TListBox::verticalOffset() const { return TopRow() * kRowHeight; }

void TListBox::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
  // The rectangle may come with its corners swapped (a drag upwards or to the left).
  const int top = std::min(rect.top(), rect.bottom()), bottom = std::max(rect.top(), rect.bottom());
  const int left = std::min(rect.left(), rect.right()), right = std::max(rect.left(), rect.right());
  const int first = std::max(0, TopRow() + FloorDiv(top, kRowHeight));
  const int last = std::min(m_model->rowCount() - 1, TopRow() + FloorDiv(bottom, kRowHeight));
  const int rowLeft = -horizontalOffset();
  QItemSelection selection;
  if (first <= last && right >= rowLeft && left < rowLeft + RowWidth())
    selection.select(m_model->index(first, 0), m_model->index(last, 0));
  selectionModel()->select(selection, command);
}

QRegion TListBox::visualRegionForSelection(const QItemSelection& selection) const {
  const int top = TopRow(), bottom = top + PageRows();
  QRegion region;
  for (const QItemSelectionRange& range : selection) {
    if (!range.isValid()) continue;
    const int first = std::max(range.top(), top), last = std::min(range.bottom(), bottom);
    if (first <= last)
      region += QRect(-horizontalOffset(), (first - top) * kRowHeight, RowWidth(), (last - first + 1) * kRowHeight);
  }
  return region;
}

// The vertical bar counts rows (the last position shows the last row whole at the bottom); the
// horizontal one counts pixels of the scroll extent. An empty list has no scroll range at all.
void TListBox::updateGeometries() {
  const int rows = m_model->rowCount(), page = PageRows();
  QScrollBar* vertical = verticalScrollBar();
  QScrollBar* horizontal = horizontalScrollBar();
  vertical->setSingleStep(1);
  vertical->setPageStep(page);
  horizontal->setSingleStep(std::max(1, m_scrollWidth));
  horizontal->setPageStep(viewport()->width());
  if (rows == 0) {
    vertical->setRange(0, 0);
    horizontal->setRange(0, 0);
  } else {
    vertical->setRange(0, std::max(0, rows - page));
    horizontal->setRange(0, std::max(0, m_scrollWidth - viewport()->width()));
  }
  QAbstractItemView::updateGeometries();
}

void TListBox::scrollContentsBy(int dx, int dy) {
  // The vertical bar moves in rows, the viewport in pixels.
  QAbstractItemView::scrollContentsBy(dx, dy * kRowHeight);
}

void TListBox::rowsInserted(const QModelIndex& parent, int start, int end) {
  QAbstractItemView::rowsInserted(parent, start, end);
  updateGeometries();
  // Rows appended below the visible ones change only the scroll bar.
  if (start <= TopRow() + PageRows()) viewport()->update();
}

void TListBox::paintEvent(QPaintEvent* event) {
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  QPainter painter(viewport());
  const QRect area = event->rect();
  const int top = TopRow();
  const int first = top + std::max(0, area.top()) / kRowHeight;
  const int last = std::min(m_model->rowCount() - 1, top + std::max(0, area.bottom()) / kRowHeight);
  const QModelIndex current = currentIndex();
  const bool focus = (hasFocus() || viewport()->hasFocus()) && current.isValid();
  const QStyle::State state = option.state;
  const int left = -horizontalOffset(), width = RowWidth();
  QItemSelectionModel* selection = selectionModel();
  QAbstractItemDelegate* delegate = itemDelegate();
  for (int row = first; row <= last; ++row) {
    const QModelIndex index = m_model->index(row, 0);
    option.rect = QRect(left, (row - top) * kRowHeight, width, kRowHeight);
    option.state = state;
    if (selection->isSelected(index)) option.state |= QStyle::State_Selected;
    if (state & QStyle::State_Enabled) option.palette.setCurrentColorGroup(QPalette::Normal);
    if (focus && current.row() == row) option.state |= QStyle::State_HasFocus;
    delegate->paint(&painter, option, index);
  }
}

int TListBox::TextWidth(const std::string& text) const {
  // "/" is never part of a multi-byte character, so the text splits there on a character boundary.
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos || slash == 0) return MeasureText(text);
  const std::string_view folder(text.data(), slash);
  if (folder != m_lastFolder) {
    m_lastFolder.assign(folder);
    m_lastFolderWidth = MeasureText(m_lastFolder);
  }
  return m_lastFolderWidth + MeasureText(std::string_view(text).substr(slash));
}

int TListBox::MeasureText(std::string_view text) const {
  if (m_advances.empty()) m_advances.assign(0x10000, -1);
  auto advance = [&](char16_t c) {
    int& a = m_advances[c];
    if (a < 0) a = fontMetrics().horizontalAdvance(QChar(c));
    return a;
  };
  int width = 0;
  bool ascii = true;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    width += advance(c);
  }
  if (ascii) return width;
  const QString unicode = FromCp(std::string(text));
  width = 0;
  for (qsizetype i = 0; i < unicode.size(); ++i) {
    // Characters outside the basic plane are measured as the pair they are.
    if (unicode[i].isHighSurrogate() && i + 1 < unicode.size()) {
      width += fontMetrics().horizontalAdvance(unicode.mid(i, 2));
      ++i;
    } else {
      width += advance(unicode[i].unicode());
    }
  }
  return width;
}

void TListBox::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    m_advances.clear();
    m_lastFolder.clear();
  }
  QAbstractItemView::changeEvent(event);
}

int TListBox::FocusedIndex() const {
  const QModelIndex current = currentIndex();
  return current.isValid() ? current.row() : -1;
}

}  // namespace velloran::ui
