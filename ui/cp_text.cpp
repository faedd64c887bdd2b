/*
 * Both directions go by way of UTF-8; bytes that do not decode are shown one by one as Latin-1
 * instead of vanishing.
 */
#include "ui/cp_text.h"

#include "platform/codepage.h"

namespace velloran::ui {

QString FromCp(const std::string& text) {
  const auto utf8 = Utf8FromCodePage(text);
  return utf8 ? QString::fromStdString(*utf8) : QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToCp(const QString& text) {
  return CodePageFromUtf8(text.toStdString()).value_or(std::string());
}

}  // namespace velloran::ui
