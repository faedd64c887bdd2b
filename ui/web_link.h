// The maker's web addresses and opening them with the desktop's URL handler (never a shell).
#pragma once

#include <QUrl>

namespace velloran::ui {

// The maker's web site: the one place its address is set.
inline constexpr char kSiteAddress[] = "http://www.tamberlin-studio.example";

[[nodiscard]] QUrl SiteUrl();
// The download page of the site.
[[nodiscard]] QUrl DownloadUrl();
// Asks the desktop to open the address; the result is not examined.
void OpenWebAddress(const QUrl& url);

}  // namespace velloran::ui
