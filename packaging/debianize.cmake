# Run by CPack on its staging tree before the .deb is made: the manual
# pages and Debian's changelog compressed as Debian policy wants (gzip -9n:
# best compression, no time stamp, so the same tree gives the same bytes),
# and the programs without the .comment section.
find_program(VELMORA_GZIP gzip REQUIRED)
set(_root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
message(STATUS "velmorant: finishing ${_root}")

file(GLOB _pages "${_root}/${CPACK_VELMORA_MANDIR}/man*/*")
list(FILTER _pages EXCLUDE REGEX "\\.gz$")
if(NOT _pages)
  message(FATAL_ERROR "no manual pages under ${_root}/${CPACK_VELMORA_MANDIR}")
endif()
foreach(_page IN LISTS _pages)
  execute_process(COMMAND ${VELMORA_GZIP} -9nf "${_page}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip ${_page}: ${_rc}")
  endif()
endforeach()

# CPack's strip leaves .comment, the compilers' and linker's version
# notes; Debian's own packages go without it.
file(GLOB _programs "${_root}/${CPACK_VELMORA_BINDIR}/*")
if(NOT _programs)
  message(FATAL_ERROR "no programs under ${_root}/${CPACK_VELMORA_BINDIR}")
endif()
if(NOT CPACK_VELMORA_OBJCOPY)
  message(FATAL_ERROR "no objcopy found: the programs keep their .comment section")
endif()
foreach(_program IN LISTS _programs)
  execute_process(COMMAND ${CPACK_VELMORA_OBJCOPY} --remove-section=.comment "${_program}"
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "objcopy ${_program}: ${_rc}")
  endif()
endforeach()

set(_doc "${_root}/${CPACK_VELMORA_DOCDIR}")
file(COPY_FILE "${CPACK_VELMORA_CHANGELOG}" "${_doc}/changelog.Debian")
execute_process(COMMAND ${VELMORA_GZIP} -9nf "${_doc}/changelog.Debian"
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip changelog.Debian: ${_rc}")
endif()
