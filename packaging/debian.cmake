# The Debian package: `cpack -G DEB` in a build folder packs what `cmake --install`
# would install under /usr. dpkg-shlibdeps (from dpkg-dev, with file) reads the
# programs' libraries and turns them into the package's Depends, so the Qt and C++
# runtime packages of the system that built it are named without a list kept by hand.
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "Tolvane")
set(CPACK_PACKAGE_CONTACT "Tolvane developers <tolvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "repair damaged AC-3 (Dolby Digital) raw streams")
set(CPACK_PACKAGE_DESCRIPTION
    "Tolvane repairs damaged AC-3 audio stored as raw .ac3 streams. It detects the\n"
    "stream's frame length, maps the file into good frames and bad stretches, and\n"
    "writes a repaired copy in which each bad stretch becomes a computed number of\n"
    "whole frames (silence, or the previous good frame), so that playback timing\n"
    "survives. It has a desktop window (tolvane) and a command-line tool\n"
    "(tolvane-cli), and comes with a library of silent frames for every sample rate\n"
    "and bitrate.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Install with DESTDIR into the staging folder and the real prefix, so that the paths
# written at install time (the desktop entry's) are those the package installs to.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tolvane_VERSION-RELEASE_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
