// Skinned frame: layout numbers, paint order, caption buttons, first-activation pictures, the size
// check and the caption and edge drags, all on the offscreen 1280 x 1024 screen of the test environment.
#include "ui/neowin/neo_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QMouseEvent>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

#include "ui/neowin/jpeg_picture.h"
#include "ui/neowin/neo_image.h"

namespace velloran::ui {
namespace {

// Builds framed windows, feeds them synthetic mouse events and compares the resulting geometry,
// pictures and window states with fixed numbers. Tests that need a live window go through the
// fixture's Show, which owns the forms until the test ends; the others build a local form and read
// what its constructor laid out. Child widgets are looked up by object name, so those names are
// part of what is tested. Drags need the pointer placed before the move event, because the frame
// takes the position from the cursor and not from the event.
const NeoFormProperties kMainWindow{QStringLiteral("Velloran"), {true, true, false}, {567, 609}};
// The third flag is the one that differs from the main window: with it true the frame has a
// maximise icon and its caption reacts to a double click.
const NeoFormProperties kSizeableFrame{QStringLiteral("Frame"), {true, true, true}, {400, 300}};

// The six border pieces that can size the frame, shared by the two tests which check that dragging
// them has no effect.
const char* const kEdges[] = {"TopImage",        "LeftImage",         "RightImage",
                              "BottomLeftImage", "BottomCenterImage", "BottomRightImage"};

// Delivers the event straight to the widget and returns once it has been handled, so callers can
// check the result at once. Qt's conventions are kept: a move names no changed button but lists
// the one held, and a release lists none as held.
void SendMouse(QWidget* target, QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::LeftButton) {
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
  QMouseEvent event(type, QPointF(at), QPointF(target->mapToGlobal(at)),
                    type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &event);
}

// The point 3, 3 lies well inside the 17 x 19 caption icons.
void Click(QWidget* target) {
  SendMouse(target, QEvent::MouseButtonPress, QPoint(3, 3));
  SendMouse(target, QEvent::MouseButtonRelease, QPoint(3, 3));
}

// Drags from a press point inside `target` to a screen position (the frame reads the pointer anew).
void Drag(QWidget* target, QPoint press, QPoint screenTo) {
  SendMouse(target, QEvent::MouseButtonPress, press);
  // The cursor must be in place before the move is sent, otherwise the frame would compute its new
  // bounds from the old position.
  QCursor::setPos(screenTo);
  SendMouse(target, QEvent::MouseMove, target->mapFromGlobal(screenTo));
  // The position is mapped again because the move may have shifted the target, which changes the
  // local coordinates of the same screen point.
  SendMouse(target, QEvent::MouseButtonRelease, target->mapFromGlobal(screenTo));
}

class NeoFormTest : public ::testing::Test {
 protected:
  // The returned reference stays valid when more forms are shown, since the vector holds pointers
  // and only those are moved when it grows. Leaving out the geometry keeps the size and place the
  // form chose itself.
  TNeoForm& Show(const NeoFormProperties& properties, QRect geometry = QRect()) {
    m_forms.push_back(std::make_unique<TNeoForm>(nullptr, properties));
    TNeoForm& form = *m_forms.back();
    form.show();
    if (!geometry.isNull()) form.setGeometry(geometry);
    // Lets the queued show, resize and activation events run, so that tests start from a settled
    // window.
    QApplication::processEvents();
    return form;
  }
  // The search goes through nested children too, so pieces inside the title panel are found by
  // name alone. A wrong name is reported with its text before the null pointer goes back to the
  // caller.
  static TNeoImage* Image(const TNeoForm& form, const char* name) {
    auto* image = form.findChild<TNeoImage*>(QString::fromLatin1(name));
    EXPECT_NE(image, nullptr) << name;
    return image;
  }
  static QLabel* Caption(const TNeoForm& form) {
    return form.findChild<QLabel*>(QStringLiteral("CaptionLabel"));
  }

  std::vector<std::unique_ptr<TNeoForm>> m_forms;
};

TEST_F(NeoFormTest, MainWindowTitleBarNumbersAndButtons) {
  TNeoForm form(nullptr, kMainWindow);
  // Positions on the right are distances from the width 567: the minimise icon at 567 - 55 = 512,
  // the close icon at 567 - 21 = 546, the right title piece at 567 - 94 = 473. The caption width
  // is 567 - 175 = 392.
  EXPECT_EQ(Image(form, "MinImage")->x(), 512);
  EXPECT_EQ(Image(form, "CloseImage")->x(), 546);
  EXPECT_EQ(Caption(form)->geometry().topLeft(), QPoint(82, 11));
  EXPECT_EQ(Caption(form)->width(), 392);
  EXPECT_EQ(Image(form, "TopRightImage")->x(), 473);
  EXPECT_EQ(Image(form, "BottomRightImage")->x(), 555);
  // What the borders leave over: 567 - 10 - 13 = 544 wide, and 609 - 40 - 12 = 557 high.
  EXPECT_EQ(form.ClientArea()->geometry(), QRect(10, 40, 544, 557));
  // No maximise icon: the slot at W - 38 stays empty.
  EXPECT_TRUE(Image(form, "MaxImage")->isHidden());
  // isHidden reports the widget's own hidden state, so it gives a useful answer here although the
  // form itself has not been shown; isVisible would be false for every child.
  EXPECT_TRUE(Image(form, "RestoreImage")->isHidden());
  EXPECT_FALSE(Image(form, "MinImage")->isHidden());
  EXPECT_EQ(Image(form, "MinImage")->toolTip(), QStringLiteral("最小化"));
  EXPECT_EQ(Image(form, "CloseImage")->toolTip(), QStringLiteral("关闭"));
  EXPECT_EQ(form.palette().color(QPalette::Window), QColor(0xCF, 0xCF, 0xCF));
}

TEST_F(NeoFormTest, TitleBarPaintOrderPutsCaptionBetweenCentreStripAndPieces) {
  TNeoForm form(nullptr, kMainWindow);
  QStringList order;
  // Qt keeps child widgets in stacking order, with later ones painted over earlier ones, so this
  // list is the paint order from back to front. An additional child in the panel would also fail
  // the comparison.
  for (QObject* child : form.findChild<QWidget*>(QStringLiteral("TopPanel"))->children())
    order << child->objectName();
  EXPECT_EQ(order, (QStringList{QStringLiteral("TopCenterImage"), QStringLiteral("CaptionLabel"),
                                QStringLiteral("TopRightImage"), QStringLiteral("TopLeftImage"),
                                QStringLiteral("ControlBoxImage"), QStringLiteral("TopImage"),
                                QStringLiteral("MinImage"), QStringLiteral("RestoreImage"),
                                QStringLiteral("MaxImage"), QStringLiteral("CloseImage")}));
}

TEST_F(NeoFormTest, LayoutFollowsResize) {
  struct Case {
    int width, minLeft, maxLeft, closeLeft, captionWidth, topRightLeft, bottomRightLeft, rightLeft;
  };
  // Both rows follow from the same right-hand offsets. For 800: minimise 800 - 55 = 745, maximise
  // 800 - 38 = 762, close 800 - 21 = 779, caption width 800 - 175 = 625, right border 800 - 13 =
  // 787.
  const Case cases[] = {{400, 345, 362, 379, 225, 306, 388, 387}, {800, 745, 762, 779, 625, 706, 788, 787}};
  TNeoForm& form = Show(kSizeableFrame, QRect(50, 50, 400, 300));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    form.SetBounds(50, 50, c.width, 300);
    EXPECT_EQ(Image(form, "MinImage")->x(), c.minLeft);
    EXPECT_EQ(Image(form, "MaxImage")->x(), c.maxLeft);
    // Restore shares the slot of maximise; only one of the two is meant to be visible at a time.
    EXPECT_EQ(Image(form, "RestoreImage")->x(), c.maxLeft);
    EXPECT_EQ(Image(form, "CloseImage")->x(), c.closeLeft);
    EXPECT_EQ(Caption(form)->width(), c.captionWidth);
    EXPECT_EQ(Image(form, "TopRightImage")->x(), c.topRightLeft);
    EXPECT_EQ(Image(form, "BottomRightImage")->x(), c.bottomRightLeft);
    EXPECT_EQ(Image(form, "RightImage")->x(), c.rightLeft);
    EXPECT_EQ(Image(form, "TopImage")->width(), c.width);
  }
}

TEST_F(NeoFormTest, PicturesDecodeAtTheirListedSizes) {
  struct Case {
    const char* image;
    QSize size;
  };
  const Case cases[] = {{"LeftImage", {10, 800}},
                        {"RightImage", {13, 800}},
                        {"GetFTopLeftImage", {81, 49}},
                        {"GetFTopCenterImage", {1024, 49}},
                        {"GetFTopRightImage", {94, 49}},
                        {"MinImage", {17, 19}},
                        {"MaxImage", {17, 19}},
                        {"RestoreImage", {17, 19}},
                        {"CloseImage", {17, 19}},
                        {"BottomLeftImage", {10, 12}},
                        {"BottomCenterImage", {1024, 12}},
                        {"BottomRightImage", {13, 12}}};
  TNeoForm form(nullptr, kMainWindow);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(Image(form, c.image)->Picture().size(), c.size);
  }
  EXPECT_EQ(Image(form, "RightImage")->width(), 13);  // auto size
  // The picture is 13 wide but this piece keeps a fixed width of 12, which is why it sits at W -
  // 12 while the right border sits at W - 13.
  EXPECT_EQ(Image(form, "BottomRightImage")->width(), 12);
  for (const char* hidden : {"GetFTopLeftImage", "GetFTopCenterImage", "GetFTopRightImage"}) {
    EXPECT_TRUE(Image(form, hidden)->isHidden()) << hidden;
  }
}

// The visible title pieces start empty and take their pictures from the hidden GetF images when
// the window first becomes active. Losing the activation later must not empty them again.
TEST_F(NeoFormTest, TitlePicturesArriveAtFirstActivationAndStay) {
  TNeoForm form(nullptr, kMainWindow);
  for (const char* piece : {"TopLeftImage", "TopCenterImage", "TopRightImage"}) {
    EXPECT_TRUE(Image(form, piece)->Picture().isNull()) << piece;
  }
  form.show();
  form.activateWindow();
  QApplication::processEvents();
  // Stops the test here if activation did not arrive, since the picture checks below would then
  // fail for an unrelated reason.
  ASSERT_TRUE(form.isActiveWindow());
  EXPECT_EQ(Image(form, "TopLeftImage")->Picture(), Image(form, "GetFTopLeftImage")->Picture());
  EXPECT_EQ(Image(form, "TopCenterImage")->Picture(), Image(form, "GetFTopCenterImage")->Picture());
  EXPECT_EQ(Image(form, "TopRightImage")->Picture(), Image(form, "GetFTopRightImage")->Picture());
  EXPECT_EQ(Image(form, "TopLeftImage")->size(), QSize(81, 49));      // auto size
  // The picture is 49 high, but the strip keeps its own 1024 x 40.
  EXPECT_EQ(Image(form, "TopCenterImage")->size(), QSize(1024, 40));  // fixed size
  EXPECT_EQ(Image(form, "TopRightImage")->geometry(), QRect(473, 0, 94, 49));

  TNeoForm& other = Show(kSizeableFrame);
  other.activateWindow();
  QApplication::processEvents();
  ASSERT_FALSE(form.isActiveWindow());
  EXPECT_EQ(Image(form, "TopCenterImage")->Picture(), Image(form, "GetFTopCenterImage")->Picture());
  const QImage shot = form.grab().toImage();
  // The point lies in the centre strip, between the left piece ending at 81 and the right piece
  // starting at 473. The plain window colour there would mean that the strip was not painted.
  EXPECT_NE(shot.pixelColor(300, 30), QColor(0xCF, 0xCF, 0xCF));  // the title bar is drawn
}

TEST_F(NeoFormTest, CaptionTextIsTheTitleUntilSet) {
  TNeoForm form(nullptr, kMainWindow);
  EXPECT_EQ(form.GetCaptionText(), QStringLiteral("Velloran"));
  form.SetCaptionText(QStringLiteral("文件批量改名"));
  EXPECT_EQ(form.GetCaptionText(), QStringLiteral("文件批量改名"));
  EXPECT_EQ(Caption(form)->text(), QStringLiteral("文件批量改名"));
  // The caption label and the window title are separate texts: setting the first leaves the second
  // as constructed.
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Velloran"));
}

TEST_F(NeoFormTest, FormCanResizeTable) {
  struct Case {
    int width, height;
    bool allow;
    int outWidth, outHeight;
  };
  // The minimum of 200 x 60 is checked first, and a refused size comes back untouched: 150 x 3000
  // keeps its 3000. An accepted size is cut to the 1280 x 1024 screen, so 2000 x 500 becomes 1280
  // x 500. Both limits are inclusive.
  const Case cases[] = {{199, 500, false, 199, 500},  {500, 59, false, 500, 59},
                        {200, 60, true, 200, 60},     {1280, 1024, true, 1280, 1024},
                        {2000, 500, true, 1280, 500}, {500, 3000, true, 500, 1024},
                        {150, 3000, false, 150, 3000}};
  TNeoForm form(nullptr, kSizeableFrame);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    int w = c.width;
    int h = c.height;
    // Starts as the opposite of the expected answer, so a call that leaves the flag unwritten
    // fails the case.
    bool allow = !c.allow;
    form.FormCanResize(&form, w, h, allow);
    EXPECT_EQ(allow, c.allow);
    EXPECT_EQ(w, c.outWidth);
    EXPECT_EQ(h, c.outHeight);
  }
}

TEST_F(NeoFormTest, CaptionDragMovesByTheGrabOffset) {
  TNeoForm& form = Show(kMainWindow, QRect(100, 100, 567, 609));
  QLabel* caption = Caption(form);
  Drag(caption, QPoint(20, 5), QPoint(500, 300));
  // The caption starts at 82, 11, so the press at 20, 5 is 102, 16 from the frame's corner. With
  // the pointer at 500, 300 the corner lands on 500 - 102 = 398 and 300 - 16 = 284.
  EXPECT_EQ(form.geometry(), QRect(398, 284, 567, 609));
  // After the release, moves over the caption do nothing.
  QCursor::setPos(700, 400);
  // This move still reports the left button as held, so it is the earlier release that must have
  // ended the drag.
  SendMouse(caption, QEvent::MouseMove, QPoint(1, 1));
  EXPECT_EQ(form.geometry().topLeft(), QPoint(398, 284));
}

// The distance between the press point and the dragged edge is kept throughout. The bottom right
// piece starts at 388, 288, so a press at 5, 6 is 7 from the right edge and 6 from the bottom;
// moving to 800, 600 gives 800 - 100 + 7 = 707 by 600 - 100 + 6 = 506. Sizes beyond the screen are
// cut to 1280 or 1024.
TEST_F(NeoFormTest, EdgeDragsOfASizeableFrame) {
  struct Case {
    const char* edge;
    QPoint press;
    QPoint to;
    QRect expected;
  };
  // The frame starts at 100, 100, 400 x 300 (right 500, bottom 400).
  const Case cases[] = {
      {"BottomRightImage", {5, 6}, {800, 600}, QRect(100, 100, 707, 506)},
      {"BottomLeftImage", {2, 3}, {52, 500}, QRect(50, 100, 450, 409)},
      {"RightImage", {4, 10}, {700, 0}, QRect(100, 100, 609, 300)},
      {"TopImage", {30, 2}, {0, 52}, QRect(100, 50, 400, 350)},
      {"BottomCenterImage", {10, 2}, {0, 3000}, QRect(100, 100, 400, 1024)},
      {"RightImage", {4, 10}, {2000, 0}, QRect(100, 100, 1280, 300)},
      // Asks for width 150: refused, so the frame keeps its size and its left edge moves.
      {"LeftImage", {3, 50}, {353, 0}, QRect(350, 100, 400, 300)},
      // Asks for height 50: refused; the top strip drags the whole frame down.
      {"TopImage", {30, 2}, {0, 352}, QRect(100, 350, 400, 300)},
  };
  TNeoForm& form = Show(kSizeableFrame);
  form.SetSizeable(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.edge) + " to " + std::to_string(c.to.x()) + ", " + std::to_string(c.to.y()));
    // Each case starts from the same bounds, so its expected numbers don't depend on the drag
    // before it.
    form.setGeometry(100, 100, 400, 300);
    Drag(Image(form, c.edge), c.press, c.to);
    EXPECT_EQ(form.geometry(), c.expected);
  }
}

TEST_F(NeoFormTest, EdgesOfTheMainWindowNeitherSizeNorShowSizingCursors) {
  TNeoForm& form = Show(kMainWindow, QRect(100, 100, 567, 609));
  EXPECT_FALSE(form.Sizeable());
  for (const char* edge : kEdges) {
    SCOPED_TRACE(edge);
    // Qt sets this attribute only while a widget has a cursor of its own, so false means that the
    // piece shows no sizing cursor.
    EXPECT_FALSE(Image(form, edge)->testAttribute(Qt::WA_SetCursor));
    Drag(Image(form, edge), QPoint(2, 2), QPoint(900, 900));
    EXPECT_EQ(form.geometry(), QRect(100, 100, 567, 609));
  }
  // Switching sizing on takes effect on a window already shown: the cursors appear without a new
  // layout or a restart.
  form.SetSizeable(true);
  EXPECT_EQ(Image(form, "TopImage")->cursor().shape(), Qt::SizeVerCursor);
  EXPECT_EQ(Image(form, "LeftImage")->cursor().shape(), Qt::SizeHorCursor);
  EXPECT_EQ(Image(form, "BottomLeftImage")->cursor().shape(), Qt::SizeBDiagCursor);
  EXPECT_EQ(Image(form, "BottomRightImage")->cursor().shape(), Qt::SizeFDiagCursor);
}

TEST_F(NeoFormTest, MaximisingSwapsButtonsAndFreezesTheFrame) {
  TNeoForm& form = Show(kSizeableFrame, QRect(100, 100, 400, 300));
  form.SetSizeable(true);
  Click(Image(form, "MaxImage"));
  QApplication::processEvents();
  ASSERT_TRUE(form.isMaximized());
  EXPECT_TRUE(Image(form, "MaxImage")->isHidden());
  EXPECT_FALSE(Image(form, "RestoreImage")->isHidden());
  const QRect maximised = form.geometry();
  // Only an upper bound is checked; the exact maximised bounds are kept and compared after the
  // drags.
  EXPECT_LE(maximised.width(), 1280);
  EXPECT_LE(maximised.height(), 1024);
  for (const char* edge : kEdges) {
    SCOPED_TRACE(edge);
    // Sizing is still switched on here, yet the maximised state alone removes the cursors and
    // disables the drags.
    EXPECT_FALSE(Image(form, edge)->testAttribute(Qt::WA_SetCursor));
    Drag(Image(form, edge), QPoint(2, 2), QPoint(300, 300));
  }
  Drag(Caption(form), QPoint(20, 5), QPoint(600, 500));
  EXPECT_EQ(form.geometry(), maximised);

  Click(Image(form, "RestoreImage"));
  QApplication::processEvents();
  EXPECT_FALSE(form.isMaximized());
  EXPECT_FALSE(Image(form, "MaxImage")->isHidden());
  EXPECT_TRUE(Image(form, "RestoreImage")->isHidden());
  // The sizing cursor comes back on restoring, with no second call to SetSizeable.
  EXPECT_EQ(Image(form, "RightImage")->cursor().shape(), Qt::SizeHorCursor);
}

// The caption takes the place of the icon click, so without a maximise icon the double click must
// do nothing. On the frame the first one maximises and the second restores.
TEST_F(NeoFormTest, CaptionDoubleClickTogglesOnlyWithAMaximiseIcon) {
  TNeoForm& mainWindow = Show(kMainWindow);
  SendMouse(Caption(mainWindow), QEvent::MouseButtonDblClick, QPoint(20, 5));
  EXPECT_FALSE(mainWindow.isMaximized());
  TNeoForm& frame = Show(kSizeableFrame);
  SendMouse(Caption(frame), QEvent::MouseButtonDblClick, QPoint(20, 5));
  EXPECT_TRUE(frame.isMaximized());
  SendMouse(Caption(frame), QEvent::MouseButtonDblClick, QPoint(20, 5));
  EXPECT_FALSE(frame.isMaximized());
}

TEST_F(NeoFormTest, CloseButtonAndControlBoxDoubleClickClose) {
  TNeoForm& byButton = Show(kMainWindow);
  Click(Image(byButton, "CloseImage"));
  // Reading the form after the click relies on closing to hide it and not delete it; the fixture
  // still owns the object.
  EXPECT_FALSE(byButton.isVisible());
  TNeoForm& byControlBox = Show(kMainWindow);
  SendMouse(Image(byControlBox, "ControlBoxImage"), QEvent::MouseButtonDblClick, QPoint(5, 5));
  EXPECT_FALSE(byControlBox.isVisible());
}

TEST_F(NeoFormTest, MinimisingTheMainFormMinimisesEveryWindow) {
  TNeoForm& mainForm = Show(kMainWindow);
  TNeoForm& other = Show(kSizeableFrame);
  // The form created first counts as the main one, although another was shown after it. The
  // creation order above therefore matters.
  ASSERT_EQ(TNeoForm::MainForm(), &mainForm);
  Click(Image(other, "MinImage"));
  EXPECT_TRUE(other.isMinimized());
  EXPECT_FALSE(mainForm.isMinimized());
  // Restored first, so that the last check can only pass if minimising the main form takes this
  // window down with it.
  other.showNormal();
  Click(Image(mainForm, "MinImage"));
  EXPECT_TRUE(mainForm.isMinimized());
  EXPECT_TRUE(other.isMinimized());
}

TEST(JpegPictureTest, BadBytesGiveANullImage) {
  EXPECT_TRUE(DecodeJpeg(QByteArray()).isNull());
  EXPECT_TRUE(DecodeJpeg(QByteArray("not a jpeg at all")).isNull());
  // Starts with the JPEG signature but stops before any image data, so a check of the first bytes
  // alone would not be enough to reject it.
  QByteArray cut = QByteArray::fromHex("FFD8FFE000104A46494600010100000100010000FFDB");
  EXPECT_TRUE(DecodeJpeg(cut).isNull());
  // A missing resource gives the same null image as bad bytes, so callers have one failure to test
  // for.
  EXPECT_TRUE(LoadJpegPicture(QStringLiteral(":/neowin/pictures/missing.jpg")).isNull());
}

}  // namespace
}  // namespace velloran::ui
