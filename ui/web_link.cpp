/*
 * Builds the site and download URLs from kSiteAddress, so both follow it, and passes URLs to
 * QDesktopServices.
 */
#include "ui/web_link.h"

#include <QDesktopServices>
#include <QString>

namespace velloran::ui {

QUrl SiteUrl() { return QUrl(QString::fromLatin1(kSiteAddress)); }

QUrl DownloadUrl() {
  return QUrl(QString::fromLatin1(kSiteAddress) + QStringLiteral("/showsoft.asp?id=96"));
}

void OpenWebAddress(const QUrl& url) { QDesktopServices::openUrl(url); }

}  // namespace velloran::ui
