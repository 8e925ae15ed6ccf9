# Run by cpack on each package it has built (CPACK_POST_BUILD_SCRIPTS).
# cpack's Installed-Size adds up the size of each symbolic link's target, as if the
# link were a copy: the two summariser names alone would count the binary twice
# more. This sets the field the way dpkg-gencontrol computes it, each file and
# symbolic link by its own size rounded up to a KiB and 1 KiB per directory, and
# builds the package again from its unpacked tree with dpkg-deb.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${deb}.unpacked")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${deb} failed")
  endif()

  set(kib 1) # the top directory
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${tree}" "${tree}/*")
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    if(IS_SYMLINK "${tree}/${entry}")
      file(READ_SYMLINK "${tree}/${entry}" target)
      string(LENGTH "${target}" bytes)
    elseif(IS_DIRECTORY "${tree}/${entry}")
      math(EXPR kib "${kib} + 1")
      continue()
    else()
      file(SIZE "${tree}/${entry}" bytes)
    endif()
    math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
  endforeach()

  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" fixed
         "${control}")
  if(fixed STREQUAL control AND NOT control MATCHES "\nInstalled-Size: ${kib}\n")
    message(FATAL_ERROR "no Installed-Size field in the control file of ${deb}")
  endif()
  file(WRITE "${tree}/DEBIAN/control" "${fixed}")
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${deb}"
                  OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${tree} failed")
  endif()
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "Installed-Size of ${deb}: ${kib} KiB")
endforeach()
