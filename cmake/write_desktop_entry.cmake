# Run at install time: writes the launcher entry with the program's full path in Exec, quoted by the
# Desktop Entry rules when the path holds a character they reserve.
set(program "${CMAKE_INSTALL_PREFIX}/${VELLORAN_BINDIR}/velloran")
if(program MATCHES "[^A-Za-z0-9/._+-]")
  string(REPLACE "\\" "\\\\" program "${program}")
  string(REGEX REPLACE "([\"`$])" "\\\\\\1" program "${program}")
  string(REPLACE "%" "%%" program "${program}")
  # The string escapes of the file apply before the quoting, so every backslash is doubled again.
  string(REPLACE "\\" "\\\\" program "\"${program}\"")
endif()
set(VELLORAN_EXEC "${program}")
configure_file("${VELLORAN_DESKTOP_IN}" "${VELLORAN_DESKTOP_OUT}" @ONLY)
