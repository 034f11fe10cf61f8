# Installation and the Debian package: the binary, its manual page and its
# bash completion under the GNU directory names, and `cpack -G DEB` for a
# .deb of them.
include(GNUInstallDirs)

install(TARGETS Quenlay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/Quenlay.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES doc/Quenlay.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME Quenlay)

set(QUENLAY_PACKAGE_CONTACT "Quenlay maintainers <quenlay@localhost>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenlay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUENLAY_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "merge the per-node result tables of many analysis runs into one master table")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME quenlay)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}
Quenlay reads several comma-separated run files, one row per node, and
writes one master table: per node, the sums of the two significance
columns over all runs, the runs' four other statistics side by side in
blocks, and the first run's own columns.")
# Depends comes from the libraries the binary links (libc, libstdc++, zlib).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libarchive is loaded only when a .bz2, .xz or .zip run is met, so it is
# not linked and dpkg-shlibdeps cannot see it: without it only such runs fail.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libarchive${QUENLAY_LIBARCHIVE_MAJOR}")
include(CPack)
