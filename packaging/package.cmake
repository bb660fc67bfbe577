# The Debian package velmorant, made by CPack from the install rules:
#   cmake --build <build> --target package
# leaves velmorant_<version>-<release>_<arch>.deb in <build>. The version
# is the project's; the Depends line comes from dpkg-shlibdeps (dpkg-dev):
# the C and C++ runtimes and libcrypt1, whose headers (libcrypt-dev) the
# build needs.

set(VELMORA_DEB_RELEASE 1)
set(VELMORA_MAINTAINER "Velmorant maintainers <velmorant@fidonet.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

# Debian's changelog and the front-end's manual pages name the version too:
# a release that forgot one of them must not build. (The engine, quivarin,
# carries a version of its own.)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog _velmora_top LIMIT_COUNT 1)
if(NOT _velmora_top MATCHES "^velmorant \\(${PROJECT_VERSION}-${VELMORA_DEB_RELEASE}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${_velmora_top}\", "
          "not with version ${PROJECT_VERSION}-${VELMORA_DEB_RELEASE}")
endif()
foreach(_page velmora.1 velmoradm.1 velmora.data.5)
  file(STRINGS ${CMAKE_SOURCE_DIR}/man/${_page} _velmora_th LIMIT_COUNT 1)
  if(NOT _velmora_th MATCHES "\"Velmorant ${PROJECT_VERSION}\"")
    message(FATAL_ERROR "man/${_page} does not name Velmorant ${PROJECT_VERSION}: ${_velmora_th}")
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmorant)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELMORA_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "netmail front-end and engine of a FidoNet play-by-mail space game")
# Read here rather than named as CPACK_PACKAGE_DESCRIPTION_FILE, which
# CPack writes with its apostrophes as XML entities. Double quotes come out
# mangled either way, so the text must have none.
file(READ ${CMAKE_CURRENT_LIST_DIR}/description CPACK_PACKAGE_DESCRIPTION)
if(CPACK_PACKAGE_DESCRIPTION MATCHES "\"")
  message(FATAL_ERROR "packaging/description: no double quotes, please")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELMORA_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# What Debian wants beyond the install rules (compressed manual pages, the
# changelog, programs without .comment) is done on CPack's staging tree,
# so that a plain `cmake --install` stays as it was.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debianize.cmake)
set(CPACK_VELMORA_CHANGELOG ${CMAKE_CURRENT_LIST_DIR}/changelog)
set(CPACK_VELMORA_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_VELMORA_BINDIR ${CMAKE_INSTALL_BINDIR})
set(CPACK_VELMORA_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_VELMORA_DOCDIR ${VELMORA_DOCDIR})

include(CPack)
