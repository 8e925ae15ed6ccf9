# Installation and the Debian package.
#
# Installed: bin/tavelin with its summariser names ZadIrade.sum and ZadIrade.rdfsum
# (relative symbolic links, since the program chooses its default format by the name
# it was started under), the manual page for all three names, the bash completion for
# all three names, and the README.
include(GNUInstallDirs)

# One version for the program and the package: the project's.
set(TAVELIN_VERSION "${PROJECT_VERSION}")

set(TAVELIN_SUMMARISER_NAMES ZadIrade.sum ZadIrade.rdfsum)

# The links are made once in the build tree and installed as they are: install()
# copies a symbolic link as a link, so they stay relative under any prefix, DESTDIR
# or package staging directory.
set(link_dir "${PROJECT_BINARY_DIR}/install-links")
file(MAKE_DIRECTORY "${link_dir}/bin" "${link_dir}/man1" "${link_dir}/completions")
set(program_links "")
set(man_links "")
set(completion_links "")
foreach(name IN LISTS TAVELIN_SUMMARISER_NAMES)
  file(CREATE_LINK tavelin "${link_dir}/bin/${name}" SYMBOLIC)
  file(CREATE_LINK tavelin.1.gz "${link_dir}/man1/${name}.1.gz" SYMBOLIC)
  file(CREATE_LINK tavelin "${link_dir}/completions/${name}" SYMBOLIC)
  list(APPEND program_links "${link_dir}/bin/${name}")
  list(APPEND man_links "${link_dir}/man1/${name}.1.gz")
  list(APPEND completion_links "${link_dir}/completions/${name}")
endforeach()

# Manual pages are installed compressed, as Debian's policy asks; -n keeps the
# name and time stamp out, so the package is the same from build to build.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(man_page_gz "${PROJECT_BINARY_DIR}/tavelin.1.gz")
add_custom_command(
  OUTPUT "${man_page_gz}"
  COMMAND "${GZIP_EXECUTABLE}" -9 -n -c "${PROJECT_SOURCE_DIR}/docs/tavelin.1" > "${man_page_gz}"
  DEPENDS "${PROJECT_SOURCE_DIR}/docs/tavelin.1"
  COMMENT "Compressing the manual page")
add_custom_target(man_page ALL DEPENDS "${man_page_gz}")

install(TARGETS tavelin RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES ${program_links} DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${man_page_gz}" ${man_links} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${PROJECT_SOURCE_DIR}/completion/tavelin.bash"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
        RENAME tavelin)
install(FILES ${completion_links}
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The Debian package (`make package`). Its Depends line is computed by
# dpkg-shlibdeps from the libraries the installed binary really links, so it follows
# any change in how the binary is linked.
set(TAVELIN_PACKAGE_MAINTAINER "tavelin maintainers <maintainers@tavelin.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavelin)
set(CPACK_PACKAGE_VERSION "${TAVELIN_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TAVELIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "report the text metadata of one PNG image")
set(CPACK_PACKAGE_DESCRIPTION
    "tavelin reads one PNG image in a single pass, without decompressing the image
data, and reports the keyword/text pairs of its tEXt and zTXt chunks, its
modification time and optionally a header summary, as plain text, SOIF, HTML
or XML/RDF. Installed also as ZadIrade.sum (SOIF by default) and
ZadIrade.rdfsum (XML/RDF by default) for use as an indexer's summariser.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
