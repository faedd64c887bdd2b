# `make package`: a Debian package of what cmake/install.cmake installs, below /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velloran)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velloran")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Batch rename, attributes, time stamps and photo dates of many files")
set(CPACK_PACKAGE_DESCRIPTION "Velloran changes the names, DOS attributes, time stamps and EXIF photo dates
of many files and folders in one run, from a work list built by searches, file dialogs or the file
manager's context menu. The interface is Chinese.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velloran developers <velloran@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program links (Qt 6.4, SQLite, libjpeg, libxml2), the Qt platform plugins a
# desktop needs, Qt's Chinese translation and a font with the Chinese captions.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libqt6core6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6widgets6 (>= 6.4), libqt6network6 (>= 6.4), \
qt6-qpa-plugins, qt6-translations-l10n, libsqlite3-0, libjpeg62-turbo, libxml2, libc6, libstdc++6, \
fonts-arphic-uming | fonts-wqy-microhei")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
include(CPack)
