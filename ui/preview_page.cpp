/*
 * Collects what a planned or real run does to its entries and shows it in a growing table under a
 * counting header line. The producer appends to an OutcomeStore under its mutex, while a 100 ms
 * timer on the page lets OutcomeModel announce new rows and rewrites the header, so the preview
 * worker touches no widget. Each preview and each report gets a fresh store, which leaves a
 * cancelled worker writing to one that is no longer shown. Undo results bypass the store and are
 * copied into the model whole.
 */
#include "ui/preview_page.h"

#include <QBrush>
#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <cstring>
#include <thread>

#include "platform/codepage.h"
#include "platform/datetime.h"
#include "ui/cp_text.h"

namespace velloran::ui {

namespace {

constexpr std::size_t kBlock = 1 << 20;

// A skipped part counts as failed, so entries left by a stop are shown in red with their reason.
bool Failed(const PartOutcome& p) { return p.state == PartState::Failed || p.state == PartState::Skipped; }
// Accepts the planned and the finished state alike, which lets one set of counters and cells serve
// both preview and report.
bool Changing(const PartOutcome& p) { return p.state == PartState::WillChange || p.state == PartState::Changed; }

// Gives the stamp in local time, or an empty string when either conversion fails.
QString Local(FILETIME stamp) {
  FILETIME local = 0;
  SYSTEMTIME st;
  if (!FileTimeToLocalFileTime(stamp, &local) || !FileTimeToSystemTime(local, &st)) return QString();
  return QString::asprintf("%04u/%02u/%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                           st.wSecond);
}

// The order of the tests fixes the order of the words: 0x21 gives 存档只读. Bits not tested here add
// nothing.
QString Attributes(std::uint32_t mask) {
  QString out;
  if (mask & 0x20) out += QStringLiteral("存档");
  if (mask & 0x04) out += QStringLiteral("系统");
  if (mask & 0x01) out += QStringLiteral("只读");
  if (mask & 0x02) out += QStringLiteral("隐藏");
  return out;
}

// Keeps what follows the last slash: "a/b.txt" gives "b.txt", and a path without a slash is kept
// whole.
QString NameOf(const char* path, std::uint32_t len) {
  std::string s(path, len);
  const std::size_t slash = s.rfind('/');
  return FromCp(slash == std::string::npos ? s : s.substr(slash + 1));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

const char* OutcomeStore::Keep(const std::string& s) {
  // Called with the mutex held.
  if (m_blocks.empty() || m_used + s.size() + 1 > kBlock) {
    // A string that does not fit starts a new block and the rest of the old one stays unused: with
    // m_used at 1048570, 10 characters and their terminator would reach 1048581, past 1048576. A
    // longer string than kBlock gets a block of its own size. Blocks are not reallocated, so
    // pointers handed out earlier stay valid.
    m_blocks.push_back(std::make_unique<char[]>(std::max(kBlock, s.size() + 1)));
    m_used = 0;
  }
  char* at = m_blocks.back().get() + m_used;
  std::memcpy(at, s.data(), s.size());
  at[s.size()] = '\0';
  m_used += s.size() + 1;
  return at;
}

// The mutex is held for the whole row, as Keep needs it and At must not read m_rows during the
// append.
void OutcomeStore::Add(const EntryOutcome& o) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Row r;
  r.oldPath = Keep(o.oldPath);
  r.oldLen = static_cast<std::uint32_t>(o.oldPath.size());
  // An unchanged path leaves newPath null, which saves the second copy and is what data() tests to
  // show （不变）.
  if (o.newPath != o.oldPath) {
    r.newPath = Keep(o.newPath);
    r.newLen = static_cast<std::uint32_t>(o.newPath.size());
  }
  r.name = o.name;
  r.attributes = o.attributes;
  r.times = o.times;
  r.photo = o.photo;
  r.mask = o.attributeMask;
  r.creation = o.creation;
  r.lastAccess = o.lastAccess;
  r.lastWrite = o.lastWrite;
  // The view must point at the pooled copy, since o may be gone once this returns.
  if (!o.photoText.empty()) r.photoText = std::string_view(Keep(o.photoText), o.photoText.size());
  r.directory = o.directory;
  m_rows.push_back(r);
  if (o.AnyFailed()) ++m_failures;
  // An entry counts once however many of its parts change, and it can count among the failures as
  // well.
  if (Changing(o.name) || Changing(o.attributes) || Changing(o.times) || Changing(o.photo)) ++m_changes;
  // Stored after the append, so a row number below Count() can be fetched with At.
  m_count.store(m_rows.size());
}

// Both paths are set equal so that the row shows no new name; the skipped name part carries the
// reason.
void OutcomeStore::AddStopped(const std::string& path, bool directory) {
  EntryOutcome o;
  o.oldPath = o.newPath = path;
  o.directory = directory;
  o.name = {PartState::Skipped, Reason::Stopped};
  Add(o);
}

std::size_t OutcomeStore::Count() const { return m_count.load(); }

// Returns a copy, because the lock ends here. Its text pointers lead into the blocks and hold only
// while the store lives. An index out of range throws.
OutcomeStore::Row OutcomeStore::At(std::size_t i) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_rows.at(i);
}

// ---------------------------------------------------------------------------------------------

OutcomeModel::OutcomeModel(QObject* parent) : QAbstractTableModel(parent) {}

// Resets to zero rows first; Catch then inserts whatever the store already holds.
void OutcomeModel::Show(std::shared_ptr<OutcomeStore> store, Mode mode) {
  beginResetModel();
  m_store = std::move(store);
  m_mode = mode;
  m_problems.clear();
  m_shown = 0;
  endResetModel();
  Catch();
}

// Dropping the store turns later calls of Catch into no-ops, so the row count stays that of the
// problems.
void OutcomeModel::ShowUndo(const UndoReport& report) {
  beginResetModel();
  m_store.reset();
  m_mode = Mode::Undo;
  m_problems = report.problems;
  m_shown = static_cast<int>(m_problems.size());
  endResetModel();
}

// With 5 rows shown and 8 stored, announces rows 5 to 7. The count is read once, so rows added
// meanwhile wait for the next call and the announced range matches m_shown. Must run on the thread
// of the view.
void OutcomeModel::Catch() {
  if (!m_store) return;
  const int count = static_cast<int>(m_store->Count());
  if (count <= m_shown) return;
  beginInsertRows(QModelIndex(), m_shown, count - 1);
  m_shown = count;
  endInsertRows();
}

int OutcomeModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_shown; }
int OutcomeModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : (m_mode == Mode::Undo ? 2 : 4);
}

QVariant OutcomeModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
  if (m_mode == Mode::Undo) return section == 0 ? QStringLiteral("未能撤销的项") : QStringLiteral("原因");
  switch (section) {
    case 0: return QStringLiteral("原名称");
    case 1: return QStringLiteral("新名称");
    case 2: return m_mode == Mode::Preview ? QStringLiteral("将做的更改") : QStringLiteral("已做的更改");
    default: return QStringLiteral("未能完成的原因");
  }
}

// Rows are bounded by m_shown, not by the store's count, since the view must not see rows that
// were not announced yet.
QVariant OutcomeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= m_shown) return {};
  if (m_mode == Mode::Undo) {
    const UndoProblem& p = m_problems[static_cast<std::size_t>(index.row())];
    if (role == Qt::ForegroundRole) return QBrush(QColor(0xB0, 0, 0));
    if (role != Qt::DisplayRole) return {};
    return index.column() == 0 ? FromCp(p.path) : FromCp(UndoReasonText(p.reason));
  }
  if (!m_store) return {};
  const OutcomeStore::Row r = m_store->At(static_cast<std::size_t>(index.row()));
  const bool failed = Failed(r.name) || Failed(r.attributes) || Failed(r.times) || Failed(r.photo);
  if (role == Qt::ForegroundRole) return failed ? QVariant(QBrush(QColor(0xB0, 0, 0))) : QVariant();
  if (role == Qt::ToolTipRole && index.column() == 0) return FromCp(std::string(r.oldPath, r.oldLen));
  if (role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case 0:
      // The name; the whole path is the tooltip.
      return (failed ? QStringLiteral("✗ ") : QString()) + NameOf(r.oldPath, r.oldLen);
    case 1:
      return r.newPath ? NameOf(r.newPath, r.newLen) : QStringLiteral("（不变）");
    case 2: {
      QStringList parts;
      if (Changing(r.name)) parts << QStringLiteral("改名");
      if (Changing(r.attributes)) parts << QStringLiteral("属性：") + (r.mask ? Attributes(r.mask) : QString());
      if (Changing(r.photo)) parts << QStringLiteral("照片日期：") + FromCp(std::string(r.photoText));
      // A zero stamp is left out; when all three are zero the text is 写回 instead of a list.
      if (Changing(r.times)) {
        QStringList t;
        if (r.lastWrite) t << QStringLiteral("修改 ") + Local(r.lastWrite);
        if (r.creation) t << QStringLiteral("创建 ") + Local(r.creation);
        if (r.lastAccess) t << QStringLiteral("访问 ") + Local(r.lastAccess);
        parts << QStringLiteral("日期：") + (t.isEmpty() ? QStringLiteral("写回") : t.join(QStringLiteral("，")));
      }
      return parts.join(QStringLiteral("；"));
    }
    default: {
      QStringList reasons;
      auto add = [&](const char* what, const PartOutcome& p) {
        if (Failed(p)) reasons << FromCp(CpText(what)) + FromCp(ReasonText(p.reason));
      };
      add("改名：", r.name);
      // A file whose rename failed was left alone; a directory still takes its other steps.
      if (r.name.state != PartState::Failed || r.directory) {
        add("属性：", r.attributes);
        add("照片日期：", r.photo);
        add("日期：", r.times);
      }
      return reasons.join(QStringLiteral("；"));
    }
  }
}

// ---------------------------------------------------------------------------------------------

class TPreviewPage::ReportSink final : public OutcomeSink {
 public:
  ReportSink(std::shared_ptr<OutcomeStore> store, std::function<std::string(bool, int)> entryAt)
      : m_store(std::move(store)), m_entryAt(std::move(entryAt)) {}
  void Add(const EntryOutcome& o) override { m_store->Add(o); }
  // Covers from up to but not including to: 3 and 5 add rows for entries 3 and 4.
  void NotReached(bool directories, int from, int to) override {
    for (int i = from; i < to; ++i) {
      try {
        m_store->AddStopped(m_entryAt(directories, i), directories);
      } catch (...) {
        break;  // the list was made shorter meanwhile
      }
    }
  }

 private:
  std::shared_ptr<OutcomeStore> m_store;
  std::function<std::string(bool, int)> m_entryAt;
};

TPreviewPage::TPreviewPage(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  m_header = new QLabel(QStringLiteral("预览：打开此页时按当前设置计算一次运行将做的更改。"), this);
  m_header->setWordWrap(true);
  layout->addWidget(m_header);
  auto* buttons = new QHBoxLayout();
  m_refresh = new QPushButton(QStringLiteral("刷新预览"), this);
  m_undo = new QPushButton(QStringLiteral("撤销上次运行"), this);
  buttons->addWidget(m_refresh);
  buttons->addWidget(m_undo);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  m_model = new OutcomeModel(this);
  m_table = new QTableView(this);
  m_table->setModel(m_model);
  m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  m_table->verticalHeader()->setDefaultSectionSize(16);
  m_table->verticalHeader()->hide();
  m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  m_table->horizontalHeader()->setStretchLastSection(true);
  m_table->setColumnWidth(0, 130);
  m_table->setColumnWidth(1, 130);
  m_table->setColumnWidth(2, 120);
  m_table->setTextElideMode(Qt::ElideMiddle);
  m_table->setWordWrap(false);
  m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  layout->addWidget(m_table, 1);
  connect(m_refresh, &QPushButton::clicked, this, [this] {
    // Calling an empty std::function would throw, so a click does nothing until the window has set
    // it.
    if (onRefresh) onRefresh();
  });
  connect(m_undo, &QPushButton::clicked, this, &TPreviewPage::UndoClick);
  m_timer.setInterval(100);
  connect(&m_timer, &QTimer::timeout, this, &TPreviewPage::Tick);
}

TPreviewPage::~TPreviewPage() { CancelWorker(); }

void TPreviewPage::CancelWorker() {
  // The worker owns what it uses and is never waited for: it may be held up by a slow volume.
  if (m_worker) m_worker->cancel = true;
  // Lets go of the page's share only; the thread holds its own, so the flag outlives the page.
  m_worker.reset();
}

void TPreviewPage::OpenPreview(PreviewInput input) {
  CancelWorker();
  auto store = std::make_shared<OutcomeStore>();
  auto worker = std::make_shared<Worker>();
  // Directories count only when they get a pass: 10 files and 3 directories make 13 with it, 10
  // without. Set before the thread starts, as total is not atomic.
  worker->total = input.files.size() + (input.dirPass ? input.dirs.size() : 0);
  m_worker = worker;
  m_undoSummary.clear();
  m_model->Show(store, OutcomeModel::Mode::Preview);
  // Captures shared pointers and its own input, not the page, which may be destroyed while the
  // detached thread still runs.
  std::thread([worker, store, in = std::move(input)] {
    struct Sink final : OutcomeSink {
      OutcomeStore& store;
      explicit Sink(OutcomeStore& s) : store(s) {}
      void Add(const EntryOutcome& o) override { store.Add(o); }
      // A cancelled preview needs no rows for what it did not reach.
      void NotReached(bool, int, int) override {}
    } sink(*store);
    (void)PreviewRun(in, sink, &worker->cancel);
    // Set after the last Add, which Tick relies on to know that no more rows will come.
    worker->done = true;
  }).detach();
  m_timer.start();
  Tick();
}

bool TPreviewPage::PreviewDone() const { return !m_worker || m_worker->done; }

// The returned sink belongs to the page and is valid until EndReport or the next BeginReport. It
// holds the store itself, so outcomes have a place to go even if the table shows something else.
OutcomeSink* TPreviewPage::BeginReport(std::function<std::string(bool, int)> entryAt) {
  CancelWorker();
  auto store = std::make_shared<OutcomeStore>();
  m_sink = std::make_unique<ReportSink>(store, std::move(entryAt));
  m_reporting = true;
  m_undoSummary.clear();
  m_model->Show(store, OutcomeModel::Mode::Report);
  m_timer.start();
  return m_sink.get();
}

// Null when no report is open.
OutcomeSink* TPreviewPage::ReportSinkNow() { return m_sink.get(); }

// Call this after the last outcome was delivered, as it destroys the sink. The flag is cleared
// before Tick so that the header loses 运行中, and the timer is stopped here because Tick stops it
// only for a preview.
void TPreviewPage::EndReport() {
  m_reporting = false;
  m_reportUnseen = true;
  m_sink.reset();
  Tick();
  m_timer.stop();
}

void TPreviewPage::SetRunActive(bool active) {
  m_undo->setEnabled(!active);
  m_refresh->setEnabled(!active);
}

// A running preview is cancelled and the timer stopped first, since the undo result replaces the
// table. With 10 entries and 7 undone, the header reports 3 as not undone; a refusal shows its
// message instead.
void TPreviewPage::UndoClick() {
  CancelWorker();
  m_timer.stop();
  const UndoReport report = UndoLastRun();
  if (report.refused) {
    m_undoSummary = report.message;
    m_model->ShowUndo(report);
  } else {
    m_undoSummary = CpText("撤销上次运行：已撤销 ") + std::to_string(report.undone) + CpText(" 项，共 ") +
                    std::to_string(report.entries) + CpText(" 项；") +
                    std::to_string(report.entries - report.undone) + CpText(" 项未能撤销。");
    m_model->ShowUndo(report);
  }
  m_header->setText(HeaderText());
}

// The three counters are read one after another without a lock, so during a run they may differ by
// entries just being added. Without a store they are zero.
QString TPreviewPage::HeaderText() const {
  if (m_model->GetMode() == OutcomeModel::Mode::Undo) return FromCp(m_undoSummary);
  const auto& store = m_model->Store();
  const std::size_t count = store ? store->Count() : 0;
  const std::size_t failures = store ? store->Failures() : 0;
  const std::size_t changes = store ? store->Changes() : 0;
  if (m_model->GetMode() == OutcomeModel::Mode::Report) {
    QString text = QStringLiteral("上次运行：共 %1 项，已更改 %2 项，未完成 %3 项").arg(count).arg(changes).arg(failures);
    if (m_reporting) text += QStringLiteral("（运行中）");
    return text;
  }
  QString text = QStringLiteral("预览（按当前设置）：共 %1 项，将更改 %2 项，将失败 %3 项").arg(count).arg(changes).arg(failures);
  if (m_worker && !m_worker->done)
    text += QStringLiteral("；正在计算 %1 / %2 …").arg(count).arg(m_worker->total);
  return text;
}

void TPreviewPage::Tick() {
  m_model->Catch();
  m_header->setText(HeaderText());
  if (m_model->GetMode() == OutcomeModel::Mode::Preview && PreviewDone()) {
    // Rows may have arrived between the first Catch and the check of done; this second pass picks
    // them up before the timer stops.
    m_model->Catch();
    m_header->setText(HeaderText());
    m_timer.stop();
  }
}

}  // namespace velloran::ui
