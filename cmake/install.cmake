# Installation and the Debian package.
#
# Installed: bin/tavelin with its summariser names ZadIrade.sum and ZadIrade.rdfsum
# (relative symbolic links, since the program chooses its default format by the name
# it was started under), the manual page for all three names, the bash completion for
# all three names, the README, the LICENSE and the licences of the libraries that
# the static binary carries. The Debian package, which links them shared, carries
# the licence as its copyright file instead, and a changelog.
#
# Components: "program" is what every installation holds, "license" the LICENSE
# file and the libraries' licences, "debian" the package's copyright and changelog
# (never installed by `make install`).
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME program)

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
# The JSON Schema of the --json record, for readers that load records by it.
install(FILES "${PROJECT_SOURCE_DIR}/docs/record.schema.json"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/tavelin")
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
        COMPONENT license)
# The static binary carries libpng, zlib, libexif, expat, OpenSSL's libcrypto, the
# GNU C library and GCC's C++ runtime, so their copyright files (Debian's) and the
# licence texts they refer to go with it.
set(TAVELIN_EMBEDDED_LICENSES libpng.copyright zlib.copyright libexif.copyright
    expat.copyright openssl.copyright glibc.copyright gcc-runtime.copyright LGPL-2.1
    GPL-3)
list(TRANSFORM TAVELIN_EMBEDDED_LICENSES PREPEND "${PROJECT_SOURCE_DIR}/licenses/")
install(FILES ${TAVELIN_EMBEDDED_LICENSES} DESTINATION "${CMAKE_INSTALL_DOCDIR}/licenses"
        COMPONENT license)

# The package's copyright file, in Debian's machine-readable format, made from
# LICENSE: its copyright line, and the licence text below it as the Expat body.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" license_lines)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")
set(TAVELIN_COPYRIGHT "")
set(TAVELIN_LICENSE_BODY "")
foreach(line IN LISTS license_lines)
  if(NOT TAVELIN_COPYRIGHT)
    if(line MATCHES "^Copyright \\(c\\) (.+)$")
      set(TAVELIN_COPYRIGHT "${CMAKE_MATCH_1}")
    endif()
  elseif(line STREQUAL "")
    string(APPEND TAVELIN_LICENSE_BODY " .\n")
  else()
    string(APPEND TAVELIN_LICENSE_BODY " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n|\n$" "" TAVELIN_LICENSE_BODY "${TAVELIN_LICENSE_BODY}")
if(NOT TAVELIN_COPYRIGHT OR NOT TAVELIN_LICENSE_BODY)
  message(FATAL_ERROR "LICENSE holds no 'Copyright (c) ...' line followed by the licence")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in"
               "${PROJECT_BINARY_DIR}/debian/copyright" @ONLY)

# The changelog, compressed as the manual page.
set(changelog_gz "${PROJECT_BINARY_DIR}/debian/changelog.gz")
add_custom_command(
  OUTPUT "${changelog_gz}"
  COMMAND "${GZIP_EXECUTABLE}" -9 -n -c "${PROJECT_SOURCE_DIR}/cmake/debian/changelog" > "${changelog_gz}"
  DEPENDS "${PROJECT_SOURCE_DIR}/cmake/debian/changelog"
  COMMENT "Compressing the changelog")
add_custom_target(package_changelog ALL DEPENDS "${changelog_gz}")
install(FILES "${PROJECT_BINARY_DIR}/debian/copyright" "${changelog_gz}"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT debian EXCLUDE_FROM_ALL)

# The Debian package (`make package`). It is built in a tree of its own, configured
# with -DTAVELIN_STATIC=OFF: a distribution package links the shared libpng, zlib,
# libexif and expat, so that their security updates reach it. Its Depends line is
# computed by dpkg-shlibdeps from the libraries the installed binary really links, so it follows
# any change in how the binary is linked.
set(TAVELIN_PACKAGE_MAINTAINER "tavelin maintainers <maintainers@tavelin.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavelin)
set(CPACK_PACKAGE_VERSION "${TAVELIN_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TAVELIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "report the text metadata of PNG images")
set(CPACK_PACKAGE_DESCRIPTION
    "tavelin reads a PNG image in a single pass, without decompressing the image
data, and reports the keyword/text pairs of its tEXt and zTXt chunks, its
modification time and optionally a header summary, as plain text, SOIF, HTML,
XML/RDF or JSON Lines. The JSON record also carries the iTXt texts and what the
image's EXIF, colour, HDR, animation, resolution and content-credential chunks
say. A corpus mode reads any number of images in one process, several at a
time, and writes their reports in input order. Installed also as ZadIrade.sum
(SOIF by default) and ZadIrade.rdfsum (XML/RDF by default) for use as an
indexer's summariser.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};program;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")
# Read by cpack: it refuses a tree whose tavelin is linked statically.
set(CPACK_TAVELIN_LINKED_STATICALLY "${TAVELIN_LINKED_STATICALLY}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/package_config.cmake")
# Run by cpack on the finished package: it sets Installed-Size the way dpkg does.
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package_installed_size.cmake")
include(CPack)
