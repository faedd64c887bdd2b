// TNeoForm: the skinned, borderless frame that the main window derives from. Its title bar, borders,
// caption text and caption buttons are pictures and a label; it moves by its caption text and, when
// sizeable, resizes by its edges, every size passing one check (200 x 60 at least, the work area at
// most). A derived form puts its own controls into ClientArea().
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <memory>

class QEvent;
class QLabel;
class QMouseEvent;
class QTimer;

namespace Ui {
class TNeoForm;
}

namespace velloran::ui {

class TNeoImage;

// The border icons of a form: which caption buttons the frame offers.
struct BorderIcons {
  bool systemMenu = true;
  bool minimize = true;
  bool maximize = true;
};

// The form properties a derived form's description replaces; the frame's own construction steps run
// after they are applied, so the caption label and the caption buttons follow them.
struct NeoFormProperties {
  QString caption;
  BorderIcons borderIcons;
  QSize clientSize{536, 353};
};

class TNeoForm : public QWidget {
  Q_OBJECT

 public:
  explicit TNeoForm(QWidget* parent = nullptr);
  TNeoForm(QWidget* parent, const NeoFormProperties& properties);
  ~TNeoForm() override;

  // The visible title text; the window's own title (windowTitle) is left as it is.
  [[nodiscard]] QString GetCaptionText() const;
  void SetCaptionText(const QString& text);

  // FSizeable: whether the edges and bottom corners resize the frame (false after construction).
  void SetSizeable(bool on);
  [[nodiscard]] bool Sizeable() const { return FSizeable; }
  void UpdateSizeCursors(bool on);

  [[nodiscard]] BorderIcons GetBorderIcons() const { return m_borderIcons; }
  // Replaces the border icons and shows the caption buttons they ask for.
  void SetBorderIcons(const BorderIcons& icons);

  // The area inside the title bar and the borders, where a derived form places its content.
  [[nodiscard]] QWidget* ClientArea() const { return m_clientArea; }

  // The desktop work area (the screen without panels) in screen coordinates.
  [[nodiscard]] QRect GetWorkArea() const;
  // The one size check: a size under 200 x 60 is refused (allow = false, sizes untouched); a larger
  // one is clamped to the work area.
  void FormCanResize(QObject* sender, int& newWidth, int& newHeight, bool& allow);
  // Sets position and size in one step through FormCanResize; a refused size still moves the frame.
  void SetBounds(int left, int top, int width, int height);

  // The first frame created without a parent, like an application's main form; minimising it
  // minimises every window of the application.
  [[nodiscard]] static TNeoForm* MainForm();

  // Event handlers of the frame's controls.
  void TopPanelResize();
  void BottomPanelResize();
  void MinImageClick();
  void MaxImageClick();
  void RestoreImageClick();
  void CloseImageClick();
  void CaptionLabelDblClick();
  void CaptionLabelMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  void CaptionLabelMouseMove(Qt::KeyboardModifiers shift, int x, int y);
  void CaptionLabelMouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  void EdgeImageMouseDown(TNeoImage* sender, Qt::MouseButton button, Qt::KeyboardModifiers shift,
                          int x, int y);
  void EdgeImageMouseMove(TNeoImage* sender, Qt::KeyboardModifiers shift, int x, int y);
  void EdgeImageMouseUp(TNeoImage* sender, Qt::MouseButton button, Qt::KeyboardModifiers shift,
                        int x, int y);

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

  // Runs after the base processing of every event: reacts to activation (the title-bar pictures) and
  // to the window state (caption buttons and edge cursors). A derived form overriding it calls it.
  virtual void WndProc(QEvent* event);

  // The frame's own controls, for derived forms.
  [[nodiscard]] QWidget* TopPanel() const;
  [[nodiscard]] QWidget* BottomPanel() const;
  [[nodiscard]] QLabel* CaptionLabel() const;

 private:
  void Construct(const NeoFormProperties& properties);
  void AlignControls();
  void ApplyButtonVisibility();
  void SwapInTitlePictures();
  void ReactToWindowState();
  void ApplySizeLimits();
  void ApplyFrameLimits();
  void TrySystemMove();
  void ApplyWindowFlags();
  [[nodiscard]] bool IsMaximizedState() const;
  // Whether the frame is held at one size now: not sizeable, and not maximised by its own button.
  [[nodiscard]] bool KeepsOneSize() const;

  std::unique_ptr<Ui::TNeoForm> m_ui;
  QWidget* m_clientArea = nullptr;
  BorderIcons m_borderIcons;
  bool m_onWayland = false;
  bool m_constructed = false;
  bool m_laidOut = false;
  bool m_watchingScreen = false;
  bool m_titlePicturesShown = false;
  QTimer* m_activationGrace = nullptr;
  // The one size of a frame that is not sizeable (set by SetBounds).
  QSize m_fixedSize;
  QPoint m_place;  // the last place in the normal state
  bool m_placeKnown = false;
  // The caption press in screen coordinates, and whether the window system is still to be asked to
  // move the window for it.
  QPoint m_captionPress;
  bool m_systemMoveDue = false;

  bool FSizeable = false;
  bool FEdgeDragging = false;
  int FDownX = 0;
  int FDownY = 0;
  bool FCaptionDragging = false;
  int FGrabX = 0;
  int FGrabY = 0;
};

}  // namespace velloran::ui
