// Decoding of the frame's JPEG pictures with libjpeg into QImage (Qt's own JPEG plugin is not used).
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

namespace velloran::ui {

// Decodes JPEG bytes into an RGB888 image; any decoding error gives a null image.
[[nodiscard]] QImage DecodeJpeg(const QByteArray& bytes);

// Reads a file or Qt resource (":/neowin/...") and decodes it; a null image when it is missing or bad.
[[nodiscard]] QImage LoadJpegPicture(const QString& path);

}  // namespace velloran::ui
