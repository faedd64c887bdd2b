# What `make install` and the Debian package put where desktops find it: the program, its launcher
# entry (no MIME types: it never offers itself as an opener) and its icon in the hicolor theme.
include(GNUInstallDirs)

install(TARGETS velloran RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The entry names the program by its full path, known only when installing (make install gives its
# own prefix, the package /usr), so it is written then.
set(VELLORAN_DESKTOP_ENTRY ${CMAKE_BINARY_DIR}/velloran.desktop)
install(CODE "
  set(VELLORAN_DESKTOP_IN \"${CMAKE_SOURCE_DIR}/data/velloran.desktop.in\")
  set(VELLORAN_DESKTOP_OUT \"${VELLORAN_DESKTOP_ENTRY}\")
  set(VELLORAN_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/write_desktop_entry.cmake\")
")
install(FILES ${VELLORAN_DESKTOP_ENTRY} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/data/icons/hicolor/${size}x${size}/apps/velloran.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
