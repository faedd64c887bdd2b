// Conversions between the core's code-page strings and QString, used at the window's edges only.
#pragma once

#include <QString>
#include <string>

namespace velloran::ui {

QString FromCp(const std::string& text);
// Text that cannot be represented (it always can, with GB18030's four-byte forms) comes back empty.
std::string ToCp(const QString& text);

}  // namespace velloran::ui
