#include "ui/neowin/neo_form.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <QWindow>

#include <algorithm>

#include "ui/neowin/jpeg_picture.h"
#include "ui/neowin/neo_image.h"
#include "ui_neo_form.h"

// The pictures live in a static library, whose resource initialiser the linker would drop.
static void InitNeoPictures() {
  static const bool done = [] {
    Q_INIT_RESOURCE(neo_pictures);
    return true;
  }();
  (void)done;
}

namespace velloran::ui {
namespace {

constexpr int kMinWidth = 200;
constexpr int kMinHeight = 60;
constexpr int kTopHeight = 40;
constexpr int kBottomHeight = 12;
// How long a shown frame waits for its first activation before drawing the active title bar anyway:
// a compositor that prevents focus stealing maps a window without activating it.
constexpr int kActivationGraceMs = 400;

TNeoForm* g_mainForm = nullptr;

QFont FrameFont() {
  // Fontconfig knows no "宋体": ask for it, then the Song-style font installed here, then a sans CJK font.
  QFont font;
  font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("AR PL UMing CN"),
                    QStringLiteral("WenQuanYi Micro Hei")});
  font.setPixelSize(12);
  return font;
}

}  // namespace

TNeoForm::TNeoForm(QWidget* parent) : TNeoForm(parent, NeoFormProperties{}) {}

TNeoForm::TNeoForm(QWidget* parent, const NeoFormProperties& properties)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), m_ui(std::make_unique<Ui::TNeoForm>()) {
  Construct(properties);
}

TNeoForm::~TNeoForm() {
  if (g_mainForm == this) g_mainForm = nullptr;
}

TNeoForm* TNeoForm::MainForm() { return g_mainForm; }

void TNeoForm::Construct(const NeoFormProperties& properties) {
  InitNeoPictures();
  m_ui->setupUi(this);
  move(201, 142);
  for (TNeoImage* image : findChildren<TNeoImage*>()) {
    image->SetAutoSize(image->property("autoSize").toBool());
    const QString picture = image->property("picture").toString();
    if (!picture.isEmpty()) image->SetPicture(LoadJpegPicture(picture));
  }
  m_clientArea = new QWidget(this);
  m_clientArea->setObjectName(QStringLiteral("ClientArea"));
  if (!parentWidget() && !g_mainForm) g_mainForm = this;
  m_onWayland = QGuiApplication::platformName().startsWith(QStringLiteral("wayland"));
  m_activationGrace = new QTimer(this);
  m_activationGrace->setSingleShot(true);
  m_activationGrace->setInterval(kActivationGraceMs);
  connect(m_activationGrace, &QTimer::timeout, this, [this] {
    if (!m_titlePicturesShown && isVisible()) SwapInTitlePictures();
  });

  // The derived form's own description replaces these form properties.
  setWindowTitle(properties.caption);
  m_borderIcons = properties.borderIcons;
  setFont(FrameFont());
  SetBounds(x(), y(), properties.clientSize.width(), properties.clientSize.height());

  // The frame's own construction steps.
  SetSizeable(false);
  FEdgeDragging = false;
  FCaptionDragging = false;
  QPalette formPalette = palette();
  formPalette.setColor(QPalette::Window, QColor(0xCF, 0xCF, 0xCF));
  setPalette(formPalette);
  setAutoFillBackground(true);

  QLabel* caption = m_ui->CaptionLabel;
  caption->setFont(FrameFont());
  QPalette captionPalette = caption->palette();
  captionPalette.setColor(QPalette::WindowText, Qt::white);
  caption->setPalette(captionPalette);
  caption->setText(windowTitle());
  ApplyButtonVisibility();
  m_ui->MinImage->setToolTip(QStringLiteral("最小化"));
  m_ui->MaxImage->setToolTip(QStringLiteral("最大化"));
  m_ui->RestoreImage->setToolTip(QStringLiteral("还原"));
  m_ui->CloseImage->setToolTip(QStringLiteral("关闭"));

  connect(m_ui->MinImage, &TNeoImage::Click, this, &TNeoForm::MinImageClick);
  connect(m_ui->MaxImage, &TNeoImage::Click, this, &TNeoForm::MaxImageClick);
  connect(m_ui->RestoreImage, &TNeoImage::Click, this, &TNeoForm::RestoreImageClick);
  connect(m_ui->CloseImage, &TNeoImage::Click, this, &TNeoForm::CloseImageClick);
  connect(m_ui->ControlBoxImage, &TNeoImage::DblClick, this, &TNeoForm::CloseImageClick);
  for (TNeoImage* edge : {m_ui->TopImage, m_ui->LeftImage, m_ui->RightImage, m_ui->BottomLeftImage,
                          m_ui->BottomCenterImage, m_ui->BottomRightImage}) {
    connect(edge, &TNeoImage::MouseDown, this,
            [this, edge](Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
              EdgeImageMouseDown(edge, button, shift, x, y);
            });
    connect(edge, &TNeoImage::MouseMove, this, [this, edge](Qt::KeyboardModifiers shift, int x, int y) {
      EdgeImageMouseMove(edge, shift, x, y);
    });
    connect(edge, &TNeoImage::MouseUp, this,
            [this, edge](Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
              EdgeImageMouseUp(edge, button, shift, x, y);
            });
  }
  caption->installEventFilter(this);

  m_constructed = true;
  AlignControls();
}

QString TNeoForm::GetCaptionText() const { return m_ui->CaptionLabel->text(); }

void TNeoForm::SetCaptionText(const QString& text) { m_ui->CaptionLabel->setText(text); }

void TNeoForm::SetSizeable(bool on) {
  FSizeable = on;
  UpdateSizeCursors(on);
  m_fixedSize = size();
  ApplySizeLimits();
}

bool TNeoForm::IsMaximizedState() const {
  return (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) != 0;
}

bool TNeoForm::KeepsOneSize() const { return !FSizeable && !(IsMaximizedState() && m_borderIcons.maximize); }

// A frame that is not sizeable has one size, minimum = maximum, so that no window manager offers to
// resize or maximise it; a sizeable one, and one maximised by its own button, has the frame's limits.
// A frame without the maximise icon stays at its size even when a compositor declares it maximised:
// it shows the restore button instead of growing grey margins.
void TNeoForm::ApplySizeLimits() {
  if (!KeepsOneSize()) {
    ApplyFrameLimits();
  } else if (m_fixedSize.isValid()) {
    setFixedSize(m_fixedSize);
  }
  ApplyWindowFlags();
}

// The limits of the size check: 200 x 60 at least, the work area of the frame's screen at most.
void TNeoForm::ApplyFrameLimits() {
  setMinimumSize(kMinWidth, kMinHeight);
  const QRect area = GetWorkArea();
  setMaximumSize(area.isEmpty() ? QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX) : area.size());
}

// The window manager's buttons and menu follow the caption buttons: no maximise hint unless the frame
// has the maximise icon and may change its size.
void TNeoForm::ApplyWindowFlags() {
  // Without CustomizeWindowHint: Qt would then give the window a system title bar again.
  const Qt::WindowFlags managed = Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                                  Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  Qt::WindowFlags flags = (windowFlags() & ~managed) | Qt::FramelessWindowHint | Qt::WindowCloseButtonHint;
  if (m_borderIcons.systemMenu) flags |= Qt::WindowSystemMenuHint;
  if (m_borderIcons.minimize) flags |= Qt::WindowMinimizeButtonHint;
  if (m_borderIcons.maximize && FSizeable) flags |= Qt::WindowMaximizeButtonHint;
  if (flags == windowFlags()) return;
  if (QWindow* window = windowHandle()) {
    // A shown window keeps showing: only the window system is told.
    overrideWindowFlags(flags);
    window->setFlags(flags);
  } else {
    setWindowFlags(flags);
  }
}

void TNeoForm::UpdateSizeCursors(bool on) {
  const struct {
    TNeoImage* image;
    Qt::CursorShape shape;
  } edges[] = {
      {m_ui->TopImage, Qt::SizeVerCursor},          {m_ui->LeftImage, Qt::SizeHorCursor},
      {m_ui->RightImage, Qt::SizeHorCursor},        {m_ui->BottomCenterImage, Qt::SizeVerCursor},
      {m_ui->BottomLeftImage, Qt::SizeBDiagCursor}, {m_ui->BottomRightImage, Qt::SizeFDiagCursor},
  };
  for (const auto& edge : edges) {
    if (on) {
      edge.image->setCursor(edge.shape);
    } else {
      edge.image->unsetCursor();
    }
  }
}

void TNeoForm::SetBorderIcons(const BorderIcons& icons) {
  m_borderIcons = icons;
  ApplyButtonVisibility();
  ApplyWindowFlags();
}

void TNeoForm::ApplyButtonVisibility() {
  const bool maximized = IsMaximizedState();
  m_ui->MinImage->setVisible(m_borderIcons.minimize);
  m_ui->MaxImage->setVisible(m_borderIcons.maximize && !maximized);
  // A frame maximised from outside (by the window manager) offers the way back even without a
  // maximise icon.
  m_ui->RestoreImage->setVisible(maximized);
}

QRect TNeoForm::GetWorkArea() const {
  const QScreen* display = screen();
  if (!display) display = QGuiApplication::primaryScreen();
  return display ? display->availableGeometry() : QRect();
}

void TNeoForm::FormCanResize(QObject*, int& newWidth, int& newHeight, bool& allow) {
  // The minimum is tested on the requested size, before the clamp to the work area.
  if (newWidth < kMinWidth || newHeight < kMinHeight) {
    allow = false;
    return;
  }
  allow = true;
  const QRect area = GetWorkArea();
  if (area.isEmpty()) return;
  if (area.width() < newWidth) newWidth = area.width();
  if (area.height() < newHeight) newHeight = area.height();
}

void TNeoForm::SetBounds(int left, int top, int width, int height) {
  int newWidth = width;
  int newHeight = height;
  bool allow = true;
  FormCanResize(this, newWidth, newHeight, allow);
  if (!allow) {
    // A refused size keeps the old one but not the old place: dragging the left edge or the top
    // strip past the minimum thus moves the frame.
    newWidth = this->width();
    newHeight = this->height();
  }
  if (!FSizeable && !IsMaximizedState()) {
    m_fixedSize = QSize(newWidth, newHeight);
    setFixedSize(m_fixedSize);
  }
  setGeometry(left, top, newWidth, newHeight);
}

QWidget* TNeoForm::TopPanel() const { return m_ui->TopPanel; }
QWidget* TNeoForm::BottomPanel() const { return m_ui->BottomPanel; }
QLabel* TNeoForm::CaptionLabel() const { return m_ui->CaptionLabel; }

void TNeoForm::AlignControls() {
  // The alignments of the form description: title bar across the top, bottom bar across the bottom,
  // the side borders between them and the client area in the rest.
  const int w = width();
  const int h = height();
  const int sideHeight = std::max(0, h - kTopHeight - kBottomHeight);
  const QSize oldTop = m_ui->TopPanel->size();
  const QSize oldBottom = m_ui->BottomPanel->size();
  m_ui->TopPanel->setGeometry(0, 0, w, kTopHeight);
  m_ui->BottomPanel->setGeometry(0, h - kBottomHeight, w, kBottomHeight);
  m_ui->LeftImage->setGeometry(0, kTopHeight, m_ui->LeftImage->width(), sideHeight);
  const int rightWidth = m_ui->RightImage->width();
  m_ui->RightImage->setGeometry(w - rightWidth, kTopHeight, rightWidth, sideHeight);
  const int leftWidth = m_ui->LeftImage->width();
  m_clientArea->setGeometry(leftWidth, kTopHeight, std::max(0, w - leftWidth - rightWidth), sideHeight);
  m_ui->TopImage->setGeometry(0, 0, w, m_ui->TopImage->height());
  const int cornerWidth = m_ui->BottomRightImage->width();
  m_ui->BottomRightImage->setGeometry(w - cornerWidth, 0, cornerWidth, kBottomHeight);
  if (m_ui->TopPanel->size() != oldTop || !m_laidOut) TopPanelResize();
  if (m_ui->BottomPanel->size() != oldBottom || !m_laidOut) BottomPanelResize();
  m_laidOut = true;
}

void TNeoForm::TopPanelResize() {
  QWidget* panel = m_ui->TopPanel;
  const int w = panel->width();
  QLabel* caption = m_ui->CaptionLabel;
  caption->setGeometry(82, 11, width() - 175, caption->height());
  caption->lower();
  m_ui->TopRightImage->move(w - m_ui->TopRightImage->width(), m_ui->TopRightImage->y());
  m_ui->TopCenterImage->lower();
  m_ui->TopCenterImage->move(m_ui->TopLeftImage->x() + m_ui->TopLeftImage->width(),
                             m_ui->TopCenterImage->y());
  m_ui->MinImage->move(w - 55, 4);
  m_ui->MaxImage->move(w - 38, 4);
  m_ui->RestoreImage->move(w - 38, 4);
  m_ui->CloseImage->move(w - 21, 4);
  if (panel->isVisible()) panel->repaint();
}

void TNeoForm::BottomPanelResize() {
  QWidget* panel = m_ui->BottomPanel;
  m_ui->BottomRightImage->move(panel->width() - m_ui->BottomRightImage->width(), 0);
  if (panel->isVisible()) panel->repaint();
}

void TNeoForm::MinImageClick() {
  if (this != g_mainForm) {
    setWindowState((windowState() & ~Qt::WindowActive) | Qt::WindowMinimized);
    return;
  }
  // The main form minimises the application as a whole: every window it shows.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    const Qt::WindowType type = window->windowType();
    if (window->isVisible() && (type == Qt::Window || type == Qt::Dialog)) {
      window->setWindowState((window->windowState() & ~Qt::WindowActive) | Qt::WindowMinimized);
    }
  }
}

void TNeoForm::MaxImageClick() {
  // The frame's own button may maximise a frame of one size: its limits are lifted first.
  ApplyFrameLimits();
  setWindowState((windowState() & ~(Qt::WindowMinimized | Qt::WindowFullScreen)) | Qt::WindowMaximized);
}

void TNeoForm::RestoreImageClick() {
  setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
}

void TNeoForm::CloseImageClick() { close(); }

void TNeoForm::CaptionLabelDblClick() {
  // Restoring is always offered, so a frame maximised from outside is never stuck.
  if (IsMaximizedState()) {
    RestoreImageClick();
  } else if (m_borderIcons.maximize) {
    MaxImageClick();
  }
}

void TNeoForm::CaptionLabelMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers, int x, int y) {
  FCaptionDragging = true;
  FGrabX = x + m_ui->CaptionLabel->x();
  FGrabY = y + m_ui->CaptionLabel->y();
  m_captionPress = QCursor::pos();
  m_systemMoveDue = button == Qt::LeftButton;
  // Without a maximise icon a double click means nothing, so the window system may take the drag at
  // once and the grab point stays exactly under the pointer.
  if (m_systemMoveDue && !m_borderIcons.maximize && !IsMaximizedState()) TrySystemMove();
}

void TNeoForm::TrySystemMove() {
  m_systemMoveDue = false;
  if (windowHandle() && windowHandle()->startSystemMove()) FCaptionDragging = false;
}

void TNeoForm::CaptionLabelMouseMove(Qt::KeyboardModifiers, int, int) {
  if (!FCaptionDragging || IsMaximizedState()) return;
  const QPoint cursor = QCursor::pos();
  // The window system moves the window where it can: Wayland does not let a client place its own
  // window, and some X11 window managers (XWayland's among them) ignore a client's moves. A frame
  // that a double click maximises asks once the pointer has really moved, so that a double click
  // stays one. Where the window system refuses (no such support, or an offscreen screen), the frame
  // moves itself.
  move(cursor.x() - FGrabX, cursor.y() - FGrabY);
  if (m_systemMoveDue && (cursor - m_captionPress).manhattanLength() >= QApplication::startDragDistance())
    TrySystemMove();
}

void TNeoForm::CaptionLabelMouseUp(Qt::MouseButton, Qt::KeyboardModifiers, int, int) {
  FCaptionDragging = false;
}

void TNeoForm::EdgeImageMouseDown(TNeoImage* sender, Qt::MouseButton, Qt::KeyboardModifiers, int x, int y) {
  FEdgeDragging = true;
  FDownX = x;
  FDownY = y;
  if (!m_onWayland || !FSizeable || (windowState() & Qt::WindowMaximized) || !windowHandle()) return;
  Qt::Edges edges;
  if (sender == m_ui->TopImage) edges = Qt::TopEdge;
  if (sender == m_ui->LeftImage) edges = Qt::LeftEdge;
  if (sender == m_ui->RightImage) edges = Qt::RightEdge;
  if (sender == m_ui->BottomCenterImage) edges = Qt::BottomEdge;
  if (sender == m_ui->BottomLeftImage) edges = Qt::BottomEdge | Qt::LeftEdge;
  if (sender == m_ui->BottomRightImage) edges = Qt::BottomEdge | Qt::RightEdge;
  if (windowHandle()->startSystemResize(edges)) FEdgeDragging = false;
}

void TNeoForm::EdgeImageMouseMove(TNeoImage* sender, Qt::KeyboardModifiers, int, int) {
  if (!FSizeable || (windowState() & Qt::WindowMaximized) || !FEdgeDragging) return;
  // The event's own coordinates are not used: the pointer is read anew in screen coordinates.
  const QPoint p = QCursor::pos();
  const QRect bounds = geometry();
  int left = bounds.x();
  int top = bounds.y();
  int right = bounds.x() + bounds.width();
  int bottom = bounds.y() + bounds.height();
  const bool changesLeft = sender == m_ui->LeftImage || sender == m_ui->BottomLeftImage;
  const bool changesRight = sender == m_ui->RightImage || sender == m_ui->BottomRightImage;
  const bool changesBottom = sender == m_ui->BottomCenterImage || sender == m_ui->BottomLeftImage ||
                             sender == m_ui->BottomRightImage;
  if (changesLeft) left = p.x() - FDownX;
  if (changesRight) right = p.x() + (sender->width() - FDownX);
  if (sender == m_ui->TopImage) top = p.y() - FDownY;
  if (changesBottom) bottom = p.y() + (sender->height() - FDownY);
  SetBounds(left, top, right - left, bottom - top);
}

void TNeoForm::EdgeImageMouseUp(TNeoImage*, Qt::MouseButton, Qt::KeyboardModifiers, int, int) {
  FEdgeDragging = false;
}

bool TNeoForm::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (m_constructed) WndProc(event);
  return handled;
}

void TNeoForm::WndProc(QEvent* event) {
  switch (event->type()) {
    case QEvent::WindowStateChange:
      ReactToWindowState();
      break;
    case QEvent::Move:
      // The place to go back to: only moves in the normal state count.
      if (!(windowState() & (Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized))) {
        m_placeKnown = true;
        m_place = pos();
      }
      break;
    case QEvent::WindowActivate:
      SwapInTitlePictures();
      break;
    default:
      break;
  }
}

void TNeoForm::ReactToWindowState() {
  const Qt::WindowStates state = windowState();
  if (state & Qt::WindowMinimized) return;
  // A frame of one size refuses full screen as it refuses to grow: the state is dropped and the frame
  // goes back where it stood (the window manager has already moved it to the screen's corner).
  if ((state & Qt::WindowFullScreen) && !FSizeable) {
    const QPoint place = m_place;
    setWindowState(state & ~Qt::WindowFullScreen);
    if (m_placeKnown) move(place);
    return;
  }
  const bool maximized = IsMaximizedState();
  ApplyButtonVisibility();
  UpdateSizeCursors(maximized ? false : FSizeable);
  ApplySizeLimits();
}

void TNeoForm::SwapInTitlePictures() {
  m_titlePicturesShown = true;
  m_activationGrace->stop();
  // Activation (or a shown frame's wait for it running out) assigns them; deactivation keeps them, so
  // the title bar never goes back to empty.
  m_ui->TopLeftImage->SetPicture(m_ui->GetFTopLeftImage->Picture());
  m_ui->TopCenterImage->SetPicture(m_ui->GetFTopCenterImage->Picture());
  m_ui->TopRightImage->SetPicture(m_ui->GetFTopRightImage->Picture());
  if (m_ui->TopPanel->isVisible()) m_ui->TopPanel->repaint();
}

bool TNeoForm::eventFilter(QObject* watched, QEvent* event) {
  if (m_constructed && watched == m_ui->CaptionLabel) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint at = mouse->position().toPoint();
        const QPointer<TNeoForm> alive(this);
        if (event->type() == QEvent::MouseButtonDblClick && mouse->button() == Qt::LeftButton) {
          CaptionLabelDblClick();
        }
        if (alive) CaptionLabelMouseDown(mouse->button(), mouse->modifiers(), at.x(), at.y());
        return true;
      }
      case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint at = mouse->position().toPoint();
        CaptionLabelMouseMove(mouse->modifiers(), at.x(), at.y());
        return true;
      }
      case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint at = mouse->position().toPoint();
        CaptionLabelMouseUp(mouse->button(), mouse->modifiers(), at.x(), at.y());
        return true;
      }
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TNeoForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (m_constructed) AlignControls();
}

void TNeoForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The same size check holds for sizes the window system chooses (maximising, system resizing):
  // the work area of the screen the frame is on bounds them.
  if (!m_watchingScreen && windowHandle()) {
    m_watchingScreen = true;
    connect(windowHandle(), &QWindow::screenChanged, this, &TNeoForm::ApplySizeLimits);
  }
  ApplySizeLimits();
  if (!m_titlePicturesShown && !isActiveWindow()) m_activationGrace->start();
}

}  // namespace velloran::ui
