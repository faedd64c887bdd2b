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

// Numbers in front of the texts, seven bits a byte (one byte below 128, two below 16384).
std::size_t NumberBytes(std::size_t n) {
  std::size_t bytes = 1;
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

char* PutNumber(char* out, std::size_t n) {
  for (; n >= 0x80; n >>= 7) *out++ = static_cast<char>((n & 0x7f) | 0x80);
  *out++ = static_cast<char>(n);
  return out;
}

std::size_t GetNumber(const char*& in) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*in++);
    n |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return n;
  }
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

std::pair<std::uint64_t, char*> PackedTexts::Arena::Place(std::size_t bytes) {
  if (blocks.empty() || blocks.back().size - blocks.back().used < bytes) {
    Block block;
    block.size = std::max(bytes, kBlockBytes);
    // Left uninitialised: the pages of a block cost memory only once texts are written to them.
    block.bytes = std::make_unique_for_overwrite<char[]>(block.size);
    blocks.push_back(std::move(block));
  }
  Block& block = blocks.back();
  const std::uint64_t address = static_cast<std::uint64_t>(blocks.size() - 1) << 32 | block.used;
  char* record = block.bytes.get() + block.used;
  block.used += bytes;
  return {address, record};
}

std::string_view PackedTexts::Folder(std::size_t id) const {
  const char* record = m_folders.Data(m_folderAddresses[id]);
  const std::size_t length = GetNumber(record);
  return {record, length};
}

std::pair<std::string_view, std::string_view> PackedTexts::Parts(std::size_t index) const {
  const char* record = m_names.Data(m_rows[index]);
  const std::size_t folder = GetNumber(record);
  const std::size_t length = GetNumber(record);
  return {Folder(folder), std::string_view(record, length)};
}

std::string PackedTexts::At(std::size_t index) const {
  const auto [folder, name] = Parts(index);
  std::string text;
  text.reserve(folder.size() + name.size());
  text.append(folder).append(name);
  return text;
}

std::size_t PackedTexts::RowBytes(std::size_t index) const {
  const char* record = m_names.Data(m_rows[index]);
  const char* start = record;
  GetNumber(record);
  const std::size_t length = GetNumber(record);
  return static_cast<std::size_t>(record - start) + length;
}

void PackedTexts::Append(std::string_view text) {
  // "/" is never part of a multi-byte character, so the folder part ends on a character boundary.
  const std::size_t slash = text.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : text.substr(0, slash + 1);
  const std::string_view name = text.substr(folder.size());
  if (m_folderAddresses.empty() || Folder(m_folderAddresses.size() - 1) != folder) {
    const auto [address, out] = m_folders.Place(NumberBytes(folder.size()) + folder.size());
    char* bytes = PutNumber(out, folder.size());
    if (!folder.empty()) std::memcpy(bytes, folder.data(), folder.size());
    m_folderAddresses.push_back(address);
  }
  const std::size_t folderId = m_folderAddresses.size() - 1;
  const std::size_t recordBytes = NumberBytes(folderId) + NumberBytes(name.size()) + name.size();
  const auto [address, out] = m_names.Place(recordBytes);
  char* bytes = PutNumber(PutNumber(out, folderId), name.size());
  if (!name.empty()) std::memcpy(bytes, name.data(), name.size());
  m_rows.push_back(address);
  m_liveBytes += recordBytes;
}

void PackedTexts::Erase(std::size_t first, std::size_t last) {
  if (first >= last) return;
  std::size_t bytes = 0;
  for (std::size_t i = first; i < last; ++i) bytes += RowBytes(i);
  m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(first),
               m_rows.begin() + static_cast<std::ptrdiff_t>(last));
  m_liveBytes -= bytes;
  m_deadBytes += bytes;
  if (m_rows.empty())
    Clear();
  else if (m_deadBytes > m_liveBytes && m_deadBytes >= kBlockBytes)
    Compact();
}

// Appends the live texts anew, in order. A block of names is freed as soon as its last live row
// is copied (the rows are in the order of their addresses), so memory does not grow meanwhile.
void PackedTexts::Compact() {
  PackedTexts old;
  std::swap(old, *this);
  m_rows.reserve(old.m_rows.size());
  std::string text;
  std::size_t block = 0;
  for (std::size_t i = 0; i < old.m_rows.size(); ++i) {
    for (; block < (old.m_rows[i] >> 32); ++block) old.m_names.blocks[block].bytes.reset();
    const auto [folder, name] = old.Parts(i);
    text.assign(folder).append(name);
    Append(text);
  }
}

std::size_t PackedTexts::HeldBytes() const {
  std::size_t bytes = 0;
  for (const Arena* arena : {&m_names, &m_folders})
    for (const Arena::Block& block : arena->blocks)
      if (block.bytes) bytes += block.size;
  return bytes;
}

void PackedTexts::Clear() {
  std::vector<Arena::Block>().swap(m_names.blocks);
  std::vector<Arena::Block>().swap(m_folders.blocks);
  std::vector<std::uint64_t>().swap(m_rows);
  std::vector<std::uint64_t>().swap(m_folderAddresses);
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

std::string EntryListModel::At(int index) const {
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
    return FromCp(m_texts.At(static_cast<std::size_t>(index.row())));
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
  // The bars show or hide now, not at the next turn of the event loop, so that the rows of a page
  // are counted in the viewport they leave (the resize comes back here with it).
  const bool settled =
      (horizontal->maximum() > 0) == horizontal->isVisibleTo(this) && (vertical->maximum() > 0) == vertical->isVisibleTo(this);
  if (!settled && !m_layingOut && horizontalScrollBarPolicy() == Qt::ScrollBarAsNeeded &&
      verticalScrollBarPolicy() == Qt::ScrollBarAsNeeded) {
    m_layingOut = true;
    QEvent layout(QEvent::LayoutRequest);
    QAbstractItemView::event(&layout);
    m_layingOut = false;
  }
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
  // Single bytes and the code page's two-byte characters are measured by table; anything else (a
  // four-byte character, a byte that starts none) sends the whole text the slow way below.
  int width = 0;
  bool table = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      width += advance(c);
      continue;
    }
    const auto trail = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0x80 || c == 0xff || trail < 0x40 || trail == 0x7f || trail == 0xff) {
      table = false;
      break;
    }
    if (m_pairAdvances.empty()) m_pairAdvances.assign(0x10000, -1);
    int& a = m_pairAdvances[static_cast<std::size_t>(c) << 8 | trail];
    if (a == -1) {
      // -2: two bytes that are no character of the code page.
      const QString unicode = FromCp(std::string(text.substr(i, 2)));
      a = unicode.size() == 1 ? advance(unicode[0].unicode()) : -2;
    }
    if (a < 0) {
      table = false;
      break;
    }
    width += a;
    ++i;
  }
  if (table) return width;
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
    m_pairAdvances.clear();
    m_lastFolder.clear();
  }
  QAbstractItemView::changeEvent(event);
}

int TListBox::FocusedIndex() const {
  const QModelIndex current = currentIndex();
  return current.isValid() ? current.row() : -1;
}

}  // namespace velloran::ui
