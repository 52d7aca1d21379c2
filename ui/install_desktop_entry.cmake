# Writes the desktop entry while installing. It names the installed program and the
# folder the window starts in (which holds the silence library) by absolute paths, so
# it can only be written once the prefix is final: a prefix or DESTDIR given only at
# install time (cmake --install --prefix, cpack) must count. The file goes straight into
# the install tree, never into the build folder, so two installs to different prefixes
# share nothing and a build folder that is read-only stays untouched.
#
# Set by the install rule: TOLVANE_ENTRY_TEMPLATE, and TOLVANE_ENTRY_BINDIR,
# TOLVANE_ENTRY_DATADIR and TOLVANE_ENTRY_APPDIR as configured (relative to the prefix
# unless someone gave absolute ones).

foreach(dir IN ITEMS BINDIR DATADIR APPDIR)
  set(path "${TOLVANE_ENTRY_${dir}}")
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${CMAKE_INSTALL_PREFIX}/${path}")
  endif()
  set(installed_${dir} "${path}")
endforeach()

set(TOLVANE_DESKTOP_EXEC "${installed_BINDIR}/tolvane")
set(TOLVANE_DESKTOP_PATH "${installed_APPDIR}")
set(entry "$ENV{DESTDIR}${installed_DATADIR}/applications/tolvane.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${TOLVANE_ENTRY_TEMPLATE}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
