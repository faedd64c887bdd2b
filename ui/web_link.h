// The maker's web addresses and opening them with the desktop's URL handler (never a shell).
#pragma once

#include <QUrl>

namespace velloran::ui {

// The maker's web site: the one place its address is set. The about page shows it whole in a
// 147-pixel label at 14 pixels, so it stays short.
inline constexpr char kSiteAddress[] = "http://tamberlin.test";

[[nodiscard]] QUrl SiteUrl();
// The download page of the site.
[[nodiscard]] QUrl DownloadUrl();
// Asks the desktop to open the address; the result is not examined.
void OpenWebAddress(const QUrl& url);

}  // namespace velloran::ui
