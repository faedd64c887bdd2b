#include "ui/main_window.h"

#include "engine/run_preview.h"
#include "ui/preview_page.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDate>
#include <QDateEdit>
#include <QFont>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QTime>
#include <QTranslator>
#include <QVBoxLayout>

#include <exception>

#include "platform/datetime.h"
#include "platform/fs/fs.h"
#include "platform/pump.h"
#include "shell/context_menu.h"
#include "ui/activation.h"
#include "ui/counter_label.h"
#include "ui/cp_text.h"
#include "ui/dialogs.h"
#include "ui/list_box.h"
#include "ui/message_box.h"
#include "ui/web_link.h"
#include "ui/window_pictures.h"
#include "ui_main_window.h"

namespace velloran::ui {

namespace {

TForm1* g_pumpOwner = nullptr;
constexpr qint64 kPumpIntervalMs = 5;

const QColor kCounterBlue(0, 0, 255);
const QColor kCounterRed(255, 0, 0);

QFont ChineseFont(int pixels) {
  QFont font;
  font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("AR PL UMing CN"),
                    QStringLiteral("WenQuanYi Micro Hei")});
  font.setPixelSize(pixels);
  return font;
}

// The one screen cursor: hourglass while a search or a run works, the arrow otherwise.
void SetScreenCursor(bool busy) {
  static bool isBusy = false;
  if (busy == isBusy) return;
  isBusy = busy;
  if (busy)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

QDate DateOf(TDateTime value) {
  int y = 0, m = 0, d = 0;
  DecodeDate(value, &y, &m, &d);
  return QDate(y, m, d);
}

QTime TimeOf(TDateTime value) {
  int h = 0, n = 0, s = 0, ms = 0;
  DecodeTime(value, &h, &n, &s, &ms);
  return QTime(h, n, s, ms);
}

TDateTime DateValue(const QDateEdit* edit) {
  const QDate d = edit->date();
  return EncodeDate(d.year(), d.month(), d.day());
}

TDateTime TimeValue(const QTimeEdit* edit) {
  const QTime t = edit->time();
  return EncodeTime(t.hour(), t.minute(), t.second(), t.msec());
}

void SetColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  widget->setPalette(palette);
}

}  // namespace

bool LoadQtChineseTranslation() {
  // One translator for the application's life; it goes with the application that owns it.
  static QPointer<QTranslator> installed;
  if (installed) return true;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  auto* translator = new QTranslator(app);
  if (!translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator)) {
    delete translator;
    return false;
  }
  installed = translator;
  return true;
}

void ApplyChineseInterface() {
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  QApplication::setFont(ChineseFont(12));
  static bool reported = false;
  if (!LoadQtChineseTranslation() && !reported) {
    reported = true;
    qWarning("Velloran: Qt's Chinese translation (qtbase_zh_CN.qm) was not found; Qt's own texts stay English");
  }
}

TForm1::TForm1(std::optional<CommandLineEntry> entry, QWidget* parent)
    : TNeoForm(parent, NeoFormProperties{QStringLiteral("Velloran"), {true, true, false}, {567, 609}}),
      m_ui(std::make_unique<Ui::TForm1>()) {
  // Before the controls exist: the date pickers take their format from the default locale.
  ApplyChineseInterface();
  setFont(ChineseFont(12));
  // Panel1 fills the frame's content area.
  m_content = new QWidget(ClientArea());
  m_ui->setupUi(m_content);
  auto* layout = new QVBoxLayout(ClientArea());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_content);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect desktop = screen->availableGeometry();
    move(desktop.center() - QPoint(width() / 2, height() / 2));
  }

  PaintPictures();
  SetColor(m_ui->stSrcCount, kCounterBlue);
  SetColor(m_ui->lblDirCount, kCounterBlue);
  SetColor(m_ui->stChangeCount, kCounterRed);
  SetColor(m_ui->lblDirChange, kCounterRed);
  SetColor(m_ui->stDeleteCount, kCounterRed);
  SetColor(m_ui->lbl1, kCounterBlue);
  SetColor(m_ui->Label11, kCounterBlue);
  m_ui->Label11->setFont(ChineseFont(14));
  m_ui->Label11->setText(QString::fromLatin1(kSiteAddress));
  for (TCounterLabel* counter : {m_ui->stSrcCount, m_ui->stChangeCount, m_ui->stDeleteCount,
                                 m_ui->lblDirCount, m_ui->lblDirChange})
    counter->Fit();
  m_ui->dtpTime->setDisplayFormat(QStringLiteral("H:mm:ss"));
  for (QWidget* link : {static_cast<QWidget*>(m_ui->img1), static_cast<QWidget*>(m_ui->lbl1),
                        static_cast<QWidget*>(m_ui->Label11)})
    link->installEventFilter(this);
  m_ui->mmo1->installEventFilter(this);

  ConnectControls();
  AddPreviewPage();
  g_pumpOwner = this;
  // Handling the waiting events costs more than a search's step to the next entry, so the pump
  // runs at most every few milliseconds. A stop still acts before the item after the pump that
  // delivered it: the loops test their flag before every item.
  SetMessagePump([this] {
    if (m_sincePump.isValid() && m_sincePump.elapsed() < kPumpIntervalMs) return;
    ShowPendingCounters();
    QCoreApplication::processEvents();
    m_sincePump.start();
  });
  FormCreate(entry);
}

TForm1::~TForm1() {
  // A newer window may have installed the pump since; only the one that did removes it.
  if (g_pumpOwner == this) {
    SetMessagePump({});
    g_pumpOwner = nullptr;
  }
}

void TForm1::PaintPictures() {
  m_ui->btnOpen->setIcon(MakeGlyph(Glyph::Folder, 16));
  m_ui->btnSelAll->setIcon(MakeGlyph(Glyph::SelectAll, 16));
  m_ui->btnDeSelAll->setIcon(MakeGlyph(Glyph::SelectNone, 16));
  m_ui->btnInverse->setIcon(MakeGlyph(Glyph::Invert, 16));
  m_ui->btnAdd->setIcon(MakeGlyph(Glyph::Add, 16));
  m_ui->btnDel->setIcon(MakeGlyph(Glyph::Remove, 16));
  m_ui->cbSearch->setIcon(MakeGlyph(Glyph::Search, 12));
  m_ui->btnStopSearch->setIcon(MakeGlyph(Glyph::Stop, 12));
  m_ui->btnExp->setIcon(MakeGlyph(Glyph::Export, 12));
  m_ui->cbDel->setIcon(MakeGlyph(Glyph::Delete, 12));
  m_ui->cbAllDel->setIcon(MakeGlyph(Glyph::DeleteAll, 12));
  m_ui->btnGo->setIcon(MakeGlyph(Glyph::Go, 12));
  m_ui->btnStop->setIcon(MakeGlyph(Glyph::Stop, 12));
  m_ui->img1->setPixmap(MakeLogo());
  setWindowIcon(MakeWindowIcon());
}

void TForm1::ConnectControls() {
  Ui::TForm1& u = *m_ui;
  connect(u.btnGo, &QPushButton::clicked, this, &TForm1::btnGoClick);
  connect(u.btnStop, &QPushButton::clicked, this, &TForm1::btnStopClick);
  connect(u.cbSearch, &QPushButton::clicked, this, &TForm1::cbSearchClick);
  connect(u.btnStopSearch, &QPushButton::clicked, this, &TForm1::btnStopSearchClick);
  connect(u.btnOpen, &QToolButton::clicked, this, &TForm1::btnOpenClick);
  connect(u.btnAdd, &QToolButton::clicked, this, &TForm1::btnAddClick);
  connect(u.btnDel, &QToolButton::clicked, this, &TForm1::btnDelClick);
  connect(u.btnSelAll, &QToolButton::clicked, this, &TForm1::btnSelAllClick);
  connect(u.btnDeSelAll, &QToolButton::clicked, this, &TForm1::btnDeSelAllClick);
  connect(u.btnInverse, &QToolButton::clicked, this, &TForm1::btnInverseClick);
  connect(u.lstFiles, &TListBox::EntryClicked, this, &TForm1::lstFilesClick);
  connect(u.lstDirs, &TListBox::EntryClicked, this, &TForm1::lstDirsClick);
  connect(u.pgc1, &QTabWidget::currentChanged, this, &TForm1::pgc1Change);
  connect(u.btnExp, &QPushButton::clicked, this, &TForm1::btnExpClick);
  connect(u.cbDel, &QPushButton::clicked, this, &TForm1::cbDelClick);
  connect(u.cbAllDel, &QPushButton::clicked, this, &TForm1::cbAllDelClick);
  connect(u.btnRestore, &QToolButton::clicked, this, &TForm1::btnRestoreClick);
  // Only a user's click changes the setting; the start-up step sets the box without it.
  connect(u.chkRight, &QCheckBox::clicked, this, &TForm1::chkRightClick);
  connect(u.edFileType, &QLineEdit::textChanged, this, &TForm1::edFileTypeChange);
  // The enabling rules follow the boxes' state however it changes, as the list box controls did.
  connect(u.ckFileSize, &QCheckBox::toggled, this, &TForm1::ckFileSizeClick);
  connect(u.ckFileDate, &QCheckBox::toggled, this, &TForm1::ckFileDateClick);
  connect(u.rbRep, &QRadioButton::toggled, this, &TForm1::rbRepClick);
  connect(u.rbDel, &QRadioButton::toggled, this, &TForm1::rbDelClick);
  connect(u.rbIns, &QRadioButton::toggled, this, &TForm1::rbInsClick);
  connect(u.ckModify, &QCheckBox::toggled, this, &TForm1::ckModifyClick);
  connect(u.ckCreate, &QCheckBox::toggled, this, &TForm1::ckCreateClick);
  connect(u.ckAccess, &QCheckBox::toggled, this, &TForm1::ckAccessClick);
  connect(u.chkExif, &QCheckBox::toggled, this, &TForm1::chkExifClick);
  connect(u.chkTime, &QCheckBox::toggled, this, &TForm1::chkTimeClick);
}

void TForm1::FormCreate(const std::optional<CommandLineEntry>& entry) {
  Ui::TForm1& u = *m_ui;
  u.edFolder->setText(FromCp(GetCurrentDir()));
  u.lstFiles->SetScrollWidth(320);
  u.lstDirs->SetScrollWidth(320);
  const TDateTime today = Date();
  u.dtMax->setDate(DateOf(today));
  u.dtMin->setDate(DateOf(IncMonth(today, -1)));
  for (QDateEdit* picker : {u.dtAccess, u.dtModify, u.dtCreate, u.dtpExif}) picker->setDate(DateOf(today));
  u.dtpTime->setTime(TimeOf(Time()));
  Guarded([&] {
    const bool on = ContextMenuStartup();
    const QSignalBlocker blocker(u.chkRight);
    u.chkRight->setChecked(on);
  });
  if (entry) {
    if (entry->kind == 1)
      u.lstDirs->Entries().Append(entry->path);
    else
      u.lstFiles->Entries().Append(entry->path);
  }
  ShowListCounts();
}

template <typename Fn>
void TForm1::Guarded(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    ShowException(FromCp(error.what()));
  }
}

void TForm1::ShowListCounts() {
  SetCounter(m_ui->stSrcCount, m_ui->lstFiles->Entries().Count());
  SetCounter(m_ui->lblDirCount, m_ui->lstDirs->Entries().Count());
}

// The commands that shrink or refill the lists wait while a run works: the run reads entries by
// index, so a list changed under it would make it treat entries it was never started on.
void TForm1::UpdateCommandStates() {
  Ui::TForm1& u = *m_ui;
  const bool filePage = u.pgc1->currentIndex() == 0;
  u.cbSearch->setEnabled(!m_searching && !m_running);
  u.btnDel->setEnabled(!m_running);
  u.cbDel->setEnabled(filePage && !m_running);
  u.cbAllDel->setEnabled(filePage && !m_running);
}

// While a search or a run works, the counters are written when the events are next handled (and
// when the work ends): a label set anew for every folder would cost the search more than its
// entries do, and nobody sees a value that is replaced before the next paint.
void TForm1::SetCounter(TCounterLabel* label, int count) {
  for (PendingCount& pending : m_pendingCounts) {
    if (pending.label == label || !pending.label) {
      pending.label = label;
      pending.count = count;
      break;
    }
  }
  if (!m_searching && !m_running) ShowPendingCounters();
}

void TForm1::ShowPendingCounters() {
  for (PendingCount& pending : m_pendingCounts) {
    if (!pending.label) break;
    pending.label->SetCount(pending.count);
    pending.label = nullptr;
  }
}

void TForm1::CloseIfPending() {
  if (m_closePending && !m_running && !m_searching)
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

TListBox& TForm1::CurrentList() {
  return m_ui->pgc1->currentIndex() == 0 ? *m_ui->lstFiles : *m_ui->lstDirs;
}

void TForm1::OnCopyData(unsigned kind, const std::string& text) {
  const std::string path = text.substr(0, text.find('\0'));
  if (kind == 1)
    m_ui->lstDirs->Entries().Append(path);
  else
    m_ui->lstFiles->Entries().Append(path);
  ShowListCounts();
}

void TForm1::BringToFront(const std::string& activationToken) {
  if (isMinimized()) showNormal();
  show();
  raise();
  // A message box or dialog open over the window comes forward with it, or the user would face a
  // window that takes no input and nothing to answer. A token serves one activation: the box, when
  // there is one, takes it.
  QWidget* box = QApplication::activeModalWidget();
  if (box == this) box = nullptr;
  ActivateWithToken(this, box ? std::string() : activationToken);
  if (box) {
    if (box->isMinimized()) box->showNormal();
    box->raise();
    ActivateWithToken(box, activationToken);
  }
}

// --- run ---

void TForm1::btnGoClick() {
  if (m_running) return;
  m_sincePump.invalidate();
  Guarded([&] { RunBatch(*this); });
  if (m_running) SetRunning(false);
  CloseIfPending();
}

void TForm1::btnStopClick() {
  stopRun = true;
  m_ui->btnStop->setEnabled(false);
  SetScreenCursor(false);
}

void TForm1::SetRunning(bool running) {
  // The report table follows every run, a stopped one too.
  if (running && !m_running) {
    m_preview->BeginReport([this](bool directories, int index) {
      return directories ? m_ui->lstDirs->Entries().At(index) : m_ui->lstFiles->Entries().At(index);
    });
  } else if (!running && m_preview->Reporting()) {
    m_preview->EndReport();
    // A report the page already shows is seen.
    if (m_ui->PageControl1->currentWidget() == m_preview) (void)m_preview->TakeUnseenReport();
  }
  m_preview->SetRunActive(running);
  m_running = running;
  ShowPendingCounters();
  SetScreenCursor(running || m_searching);
  m_ui->btnStop->setEnabled(running);
  m_ui->btnGo->setEnabled(!running);
  UpdateCommandStates();
}

void TForm1::AddPreviewPage() {
  // A page of its own after the two of the form: their controls keep their places.
  m_preview = new TPreviewPage();
  m_ui->PageControl1->addTab(m_preview, QStringLiteral("预览与撤销"));
  m_preview->onRefresh = [this] { OpenPreview(); };
  connect(m_ui->PageControl1, &QTabWidget::currentChanged, this, [this](int index) {
    if (m_ui->PageControl1->widget(index) != m_preview || m_running || m_preview->Reporting()) return;
    if (!m_preview->TakeUnseenReport()) OpenPreview();
  });
}

void TForm1::OpenPreview() {
  if (m_running) return;
  m_preview->OpenPreview(TakePreviewInput(*this));
}

OutcomeSink* TForm1::Outcomes() { return m_preview->Reporting() ? m_preview->ReportSinkNow() : nullptr; }

std::string TForm1::FolderText() { return ToCp(m_ui->edFolder->text()); }
EntryList& TForm1::Files() { return m_ui->lstFiles->Entries(); }
EntryList& TForm1::Dirs() { return m_ui->lstDirs->Entries(); }

NameFieldTexts TForm1::NameFields() {
  const Ui::TForm1& u = *m_ui;
  return {ToCp(u.edtRepOrg->text()), ToCp(u.edtRepNew->text()), ToCp(u.edtDelPos->text()),
          ToCp(u.edtDelNum->text()), ToCp(u.edtInsPos->text()), ToCp(u.edtInsStr->text()),
          ToCp(u.edtOldExt->text()), ToCp(u.edtNewExt->text())};
}

NameOperation TForm1::CheckedOperation() {
  if (m_ui->rbRep->isChecked()) return NameOperation::Replace;
  if (m_ui->rbDel->isChecked()) return NameOperation::Delete;
  if (m_ui->rbIns->isChecked()) return NameOperation::Insert;
  return NameOperation::None;
}

StampControls TForm1::StampSettings() {
  const Ui::TForm1& u = *m_ui;
  StampControls c;
  c.ckNormal = u.ckNormal->isChecked();
  c.ckSystem = u.ckSystem->isChecked();
  c.ckReadonly = u.ckReadonly->isChecked();
  c.ckHidden = u.ckHidden->isChecked();
  c.chkExif = u.chkExif->isChecked();
  c.ckModify = u.ckModify->isChecked();
  c.ckCreate = u.ckCreate->isChecked();
  c.ckAccess = u.ckAccess->isChecked();
  c.chkTime = u.chkTime->isChecked();
  c.dtpExif = DateValue(u.dtpExif);
  c.dtModify = DateValue(u.dtModify);
  c.dtCreate = DateValue(u.dtCreate);
  c.dtAccess = DateValue(u.dtAccess);
  c.dtpTime = TimeValue(u.dtpTime);
  return c;
}

bool TForm1::DirPassChecked() { return m_ui->chkDir->isChecked(); }
void TForm1::ShowChangeCount(int count) { SetCounter(m_ui->stChangeCount, count); }
void TForm1::ShowDirChangeCount(int count) { SetCounter(m_ui->lblDirChange, count); }
void TForm1::ShowMessage(const std::string& text) { ui::ShowMessage(this, FromCp(text)); }
bool TForm1::AskYesNo(const std::string& text) { return ui::AskYesNo(this, FromCp(text)); }
void TForm1::ShowInformation(const std::string& text) {
  ui::ShowInformation(this, GetCaptionText(), FromCp(text));
}
std::optional<std::string> TForm1::AskSavePath() { return SaveTextDialog(this); }
void TForm1::ShowFileCount(int count) { SetCounter(m_ui->stSrcCount, count); }
void TForm1::ShowDeleteCount(int count) { SetCounter(m_ui->stDeleteCount, count); }

// --- search ---

void TForm1::cbSearchClick() {
  // The button is disabled while a search works; a click queued before that is refused here, so a
  // search never nests in a search.
  if (m_searching || m_running) return;
  m_sincePump.invalidate();
  Guarded([&] { RunSearch(*this); });
  if (m_searching) SetSearching(false);
  CloseIfPending();
}

void TForm1::btnStopSearchClick() { StopSearchClick(*this); }

std::string TForm1::FileTypeText() { return ToCp(m_ui->edFileType->text()); }
bool TForm1::SubfoldersChecked() { return m_ui->ckSub->isChecked(); }
bool TForm1::SizeFilterChecked() { return m_ui->ckFileSize->isChecked(); }
bool TForm1::DateFilterChecked() { return m_ui->ckFileDate->isChecked(); }

FolderSettings TForm1::ReadFolderSettings() {
  const Ui::TForm1& u = *m_ui;
  FolderSettings settings;
  // Typed text that names none of the items chooses no item, as in a drop-down list with a text.
  settings.dateKind = u.cbDateType->findText(u.cbDateType->currentText(), Qt::MatchExactly);
  settings.minText = ToCp(u.edMin->text());
  settings.maxText = ToCp(u.edMax->text());
  settings.dtMin = DateValue(u.dtMin);
  settings.dtMax = DateValue(u.dtMax);
  return settings;
}

void TForm1::ShowDirCount(int count) { SetCounter(m_ui->lblDirCount, count); }

int TForm1::ListWidth(SearchList list) {
  return (list == SearchList::Files ? m_ui->lstFiles : m_ui->lstDirs)->width();
}

int TForm1::TextWidth(SearchList list, const std::string& text) {
  return (list == SearchList::Files ? m_ui->lstFiles : m_ui->lstDirs)->TextWidth(text);
}

void TForm1::SetHorizontalExtent(SearchList list, int pixels) {
  (list == SearchList::Files ? m_ui->lstFiles : m_ui->lstDirs)->SetScrollWidth(pixels);
}

void TForm1::SetSearching(bool searching) {
  m_searching = searching;
  // The last entries of a search are shown when it ends, not at the list's next batch.
  if (!searching) {
    m_ui->lstFiles->Entries().FlushAppends();
    m_ui->lstDirs->Entries().FlushAppends();
  }
  ShowPendingCounters();
  SetScreenCursor(searching || (m_running && !stopRun));
  m_ui->btnStopSearch->setEnabled(searching);
  UpdateCommandStates();
}

void TForm1::btnOpenClick() {
  if (auto folder = FolderDialog(this, QStringLiteral("请选择搜索目录")))
    m_ui->edFolder->setText(FromCp(*folder));
}

// --- work list ---

void TForm1::btnAddClick() {
  if (m_ui->pgc1->currentIndex() == 0) {
    if (auto files = OpenFilesDialog(this)) {
      for (const std::string& path : *files) m_ui->lstFiles->Entries().Append(path);
      ShowListCounts();
    }
  } else if (auto folder = FolderDialog(this, QStringLiteral("请选择需要修改属性的目录 - 添加目录"))) {
    m_ui->lstDirs->Entries().Append(*folder);
    ShowListCounts();
  }
}

void TForm1::btnDelClick() {
  if (m_running) return;
  if (CurrentList().Entries().RemoveSelectedEntries()) ShowListCounts();
}

void TForm1::btnSelAllClick() { CurrentList().Entries().SelectAllEntries(); }
void TForm1::btnDeSelAllClick() { CurrentList().Entries().SelectNoEntries(); }
void TForm1::btnInverseClick() { CurrentList().Entries().InvertEntries(); }

void TForm1::lstFilesClick() { LoadStamps(*m_ui->lstFiles, false); }
void TForm1::lstDirsClick() { LoadStamps(*m_ui->lstDirs, true); }

// Loads the clicked entry's three dates and the time of day of its last write into the pickers;
// an entry that cannot be opened (missing, or held open by another program) leaves them alone.
void TForm1::LoadStamps(TListBox& list, bool directory) {
  const int index = list.FocusedIndex();
  if (index < 0 || index >= list.Entries().Count()) return;
  const std::string path = list.Entries().At(index);
  const THandle handle =
      directory ? CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | std::uint32_t{FILE_ATTRIBUTE_NORMAL})
                : FileOpen(path, fmOpenRead | fmShareCompat);
  if (handle == INVALID_HANDLE_VALUE) return;
  FILETIME creation = 0, lastAccess = 0, lastWrite = 0;
  const bool read = GetFileTime(handle, &creation, &lastAccess, &lastWrite);
  if (directory)
    CloseHandle(handle);
  else
    FileClose(handle);
  if (!read) return;
  auto local = [](FILETIME utc) {
    FILETIME localTime = 0;
    SYSTEMTIME st;
    FileTimeToLocalFileTime(utc, &localTime);
    FileTimeToSystemTime(localTime, &st);
    return st;
  };
  const SYSTEMTIME c = local(creation), a = local(lastAccess), w = local(lastWrite);
  m_ui->dtCreate->setDate(QDate(c.wYear, c.wMonth, c.wDay));
  m_ui->dtAccess->setDate(QDate(a.wYear, a.wMonth, a.wDay));
  m_ui->dtModify->setDate(QDate(w.wYear, w.wMonth, w.wDay));
  m_ui->dtpTime->setTime(QTime(w.wHour, w.wMinute, w.wSecond, 0));
}

void TForm1::pgc1Change(int) { UpdateCommandStates(); }

// --- export and deletion ---

void TForm1::btnExpClick() {
  Guarded([&] { ExportNames(*this); });
}

void TForm1::cbDelClick() {
  if (m_running) return;
  Guarded([&] { DeleteSelectedFiles(*this); });
}

void TForm1::cbAllDelClick() {
  if (m_running) return;
  Guarded([&] { DeleteAllFiles(*this); });
}

// --- about page ---

void TForm1::btnRestoreClick() {
  Guarded([&] { RepairHiddenView(*this); });
}

void TForm1::chkRightClick(bool checked) {
  Guarded([&] { velloran::chkRightClick(checked); });
}

void TForm1::Label11Click() { OpenWebAddress(SiteUrl()); }
void TForm1::img1Click() { OpenWebAddress(SiteUrl()); }
void TForm1::lbl1Click() { OpenWebAddress(DownloadUrl()); }

// --- enabling rules ---

void TForm1::edFileTypeChange(const QString& text) {
  const qsizetype dot = text.lastIndexOf(QLatin1Char('.'));
  if (dot >= 0) m_ui->edtOldExt->setText(text.mid(dot));
}

void TForm1::ckFileSizeClick() {
  const bool on = m_ui->ckFileSize->isChecked();
  m_ui->edMin->setEnabled(on);
  m_ui->edMax->setEnabled(on);
}

void TForm1::ckFileDateClick() {
  const bool on = m_ui->ckFileDate->isChecked();
  m_ui->dtMin->setEnabled(on);
  m_ui->dtMax->setEnabled(on);
  m_ui->cbDateType->setEnabled(on);
}

void TForm1::rbRepClick() {
  if (!m_ui->rbRep->isChecked()) return;
  m_ui->edtRepOrg->setEnabled(true);
  m_ui->edtRepNew->setEnabled(true);
  m_ui->edtDelPos->setEnabled(false);
  m_ui->edtDelNum->setEnabled(false);
  m_ui->edtInsPos->setEnabled(false);
  m_ui->edtInsStr->setEnabled(false);
}

void TForm1::rbDelClick() {
  if (!m_ui->rbDel->isChecked()) return;
  m_ui->edtDelPos->setEnabled(true);
  m_ui->edtDelNum->setEnabled(true);
  m_ui->edtRepOrg->setEnabled(false);
  m_ui->edtRepNew->setEnabled(false);
  m_ui->edtInsPos->setEnabled(false);
  m_ui->edtInsStr->setEnabled(false);
}

void TForm1::rbInsClick() {
  if (!m_ui->rbIns->isChecked()) return;
  m_ui->edtInsPos->setEnabled(true);
  m_ui->edtInsStr->setEnabled(true);
  m_ui->edtRepOrg->setEnabled(false);
  m_ui->edtRepNew->setEnabled(false);
  m_ui->edtDelPos->setEnabled(false);
  m_ui->edtDelNum->setEnabled(false);
}

void TForm1::ckModifyClick() { m_ui->dtModify->setEnabled(m_ui->ckModify->isChecked()); }
void TForm1::ckCreateClick() { m_ui->dtCreate->setEnabled(m_ui->ckCreate->isChecked()); }
void TForm1::ckAccessClick() { m_ui->dtAccess->setEnabled(m_ui->ckAccess->isChecked()); }
void TForm1::chkExifClick() { m_ui->dtpExif->setEnabled(m_ui->chkExif->isChecked()); }
void TForm1::chkTimeClick() { m_ui->dtpTime->setEnabled(m_ui->chkTime->isChecked()); }

// --- window events ---

void TForm1::closeEvent(QCloseEvent* event) {
  btnStopClick();
  // A search or a run under way stops at its next item; the window closes once it has unwound.
  if (m_searching || m_running) {
    stopSearch = true;
    m_closePending = true;
    event->ignore();
    return;
  }
  event->accept();
}

// btnGo is the default button: Enter in a control that does not use it presses Start; a focused
// button takes Enter itself.
void TForm1::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
    TNeoForm::keyPressEvent(event);
    return;
  }
  if (auto* button = qobject_cast<QAbstractButton*>(focusWidget());
      button && !qobject_cast<QCheckBox*>(button) && !qobject_cast<QRadioButton*>(button)) {
    button->click();
  } else if (m_ui->btnGo->isEnabled()) {
    m_ui->btnGo->click();
  }
  event->accept();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // The help text is a multi-line memo: Enter there stays in it, read-only as it is, and never
  // reaches the default button.
  if (watched == m_ui->mmo1 && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
  }
  if (event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    auto* widget = static_cast<QWidget*>(watched);
    if (widget->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint())) {
      if (watched == m_ui->img1) img1Click();
      if (watched == m_ui->Label11) Label11Click();
      if (watched == m_ui->lbl1) lbl1Click();
    }
  }
  return TNeoForm::eventFilter(watched, event);
}

}  // namespace velloran::ui
