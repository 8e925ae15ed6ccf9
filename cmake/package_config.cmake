# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE).
# A distribution package must not carry its own copies of libpng, zlib, libexif and
# expat: a tree whose tavelin is linked statically (the default, for `make
# install`) is refused, and `make package` builds the package in a tree of its own
# with -DTAVELIN_STATIC=OFF.
if(CPACK_TAVELIN_LINKED_STATICALLY)
  message(FATAL_ERROR "tavelin is linked statically in this build tree; "
                      "build the Debian package with `make package`")
endif()
