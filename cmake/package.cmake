# `make package`: a Debian package of what cmake/install.cmake installs, below /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velloran)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velloran")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "batch rename, attributes, time stamps and photo dates of files")
set(CPACK_PACKAGE_DESCRIPTION "Velloran changes the names, DOS attributes, time stamps and EXIF
photo dates of many files and folders in one run, from a work list built
by searches, file dialogs or the file manager's context menu. The
interface is Chinese.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The address of the project's commits; a release sets its own with -DVELLORAN_MAINTAINER=...
set(VELLORAN_MAINTAINER "Velloran maintainers <maintainers@users.noreply.c-seed-2a12ca4c.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELLORAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from the binary itself (dpkg-shlibdeps); besides them the Qt platform plugins a
# desktop needs, Qt's Chinese translation and a font with the Chinese captions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-translations-l10n, fonts-arphic-uming | fonts-wqy-microhei")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
include(CPack)
