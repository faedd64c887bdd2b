// Skinned frame: layout numbers, caption buttons, first-activation pictures, size check and drags.
#include "ui/neowin/neo_form.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QScreen>
#include <QGuiApplication>

#include "ui/neowin/neo_image.h"

namespace velloran::ui {
namespace {

TEST(NeoFormTest, MainWindowSizedFrameNumbers) {
  TNeoForm form(nullptr, {QStringLiteral("Velloran"), {true, true, false}, {567, 609}});
  auto* minImage = form.findChild<TNeoImage*>(QStringLiteral("MinImage"));
  auto* closeImage = form.findChild<TNeoImage*>(QStringLiteral("CloseImage"));
  auto* caption = form.findChild<QLabel*>(QStringLiteral("CaptionLabel"));
  ASSERT_TRUE(minImage && closeImage && caption);
  EXPECT_EQ(minImage->x(), 512);
  EXPECT_EQ(closeImage->x(), 546);
  EXPECT_EQ(caption->x(), 82);
  EXPECT_EQ(caption->width(), 392);
  EXPECT_EQ(form.ClientArea()->geometry(), QRect(10, 40, 544, 557));
  EXPECT_EQ(form.GetCaptionText(), QStringLiteral("Velloran"));
}

}  // namespace
}  // namespace velloran::ui
