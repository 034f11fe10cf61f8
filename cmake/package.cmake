# Installation and the Debian package: the binary, its manual page, its bash
# completion, its copyright and its changelog under the GNU directory names,
# and `cpack -G DEB` for a .deb of them that lintian passes.
include(GNUInstallDirs)

# The manual page and the changelog are installed compressed, as Debian's
# policy asks; -n leaves the name and time out, so the bytes are the same on
# every build.
set(quenlay_compressed)
foreach(quenlay_doc IN ITEMS Quenlay.1 changelog)
  set(quenlay_doc_gz ${CMAKE_CURRENT_BINARY_DIR}/doc/${quenlay_doc}.gz)
  add_custom_command(
    OUTPUT ${quenlay_doc_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/doc
    COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh ${PROJECT_SOURCE_DIR}/doc/${quenlay_doc} ${quenlay_doc_gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/${quenlay_doc}
    COMMENT "Compressing doc/${quenlay_doc}"
    VERBATIM)
  list(APPEND quenlay_compressed ${quenlay_doc_gz})
endforeach()
add_custom_target(quenlay_docs ALL DEPENDS ${quenlay_compressed})

# The documentation directory is named after the package, not the project.
set(quenlay_docdir ${CMAKE_INSTALL_DATADIR}/doc/quenlay)
install(TARGETS Quenlay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/Quenlay.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES doc/Quenlay.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME Quenlay)
install(FILES doc/copyright ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz DESTINATION ${quenlay_docdir})

set(QUENLAY_PACKAGE_CONTACT "Quenlay maintainers <quenlay@example.org>"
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
# The long description; CPack puts the summary above it as the first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quenlay reads comma-separated run files, one row per node, plain or
compressed, and writes master.csv: per node, how often each of two
statistics was significant over all runs, the runs' four other statistics
side by side in blocks, and the first run's own columns.")
# Depends comes from the libraries the binary links (libc, libstdc++, zlib,
# libzstd, libdeflate).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libarchive is loaded only when a .bz2, .xz or .zip run is met, so it is
# not linked and dpkg-shlibdeps cannot see it: without it only such runs fail.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libarchive${QUENLAY_LIBARCHIVE_MAJOR}")
include(CPack)
