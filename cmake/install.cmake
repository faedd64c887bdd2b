# What `make install` and the Debian package put where desktops find it: the program, its launcher
# entry (no MIME types: it never offers itself as an opener), its icon in the hicolor theme, the
# manual page (English and Chinese), the changelog and the copyright notice.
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

# Manual pages and the changelog are installed compressed, as Debian wants them.
set(VELLORAN_DOC_OUT ${CMAKE_BINARY_DIR}/doc)
set(VELLORAN_GZIPPED)
foreach(pair "velloran.1:velloran.1.gz" "velloran.zh_CN.1:zh_CN/velloran.1.gz" "changelog:changelog.gz")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 in)
  list(GET pair 1 out)
  get_filename_component(outDir ${VELLORAN_DOC_OUT}/${out} DIRECTORY)
  add_custom_command(OUTPUT ${VELLORAN_DOC_OUT}/${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${outDir}
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${CMAKE_SOURCE_DIR}/data/doc/${in} ${VELLORAN_DOC_OUT}/${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/data/doc/${in} VERBATIM)
  list(APPEND VELLORAN_GZIPPED ${VELLORAN_DOC_OUT}/${out})
endforeach()
add_custom_target(velloran_docs ALL DEPENDS ${VELLORAN_GZIPPED})
install(FILES ${VELLORAN_DOC_OUT}/velloran.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VELLORAN_DOC_OUT}/zh_CN/velloran.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/zh_CN/man1)
install(FILES ${VELLORAN_DOC_OUT}/changelog.gz ${CMAKE_SOURCE_DIR}/data/doc/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velloran)
