# Debian packages by CPack (`make deb`): liblyr1 (the library, lyrhost,
# lyrctl and their man pages) and liblyr-dev (headers, the CMake package
# and lyr.pc). The package build configures its own tree with prefix /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lyr)
set(CPACK_PACKAGE_VENDOR "lyr developers")
set(CPACK_PACKAGE_CONTACT "lyr developers <lyr@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Messaging platform for distributed, event-driven programs")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Staged with DESTDIR, so that lyr.pc names /usr and not the staging tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME liblyr1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME liblyr-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "liblyr1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "lyr messaging platform: the shared library, lyrhost and lyrctl")
set(CPACK_COMPONENT_DEV_DESCRIPTION "lyr messaging platform: headers, CMake package and pkg-config file")

set(CPACK_STRIP_FILES ON)
include(CPack)

# `cmake --build BUILD --target deb`: the packages of this build in BUILD/deb.
add_custom_target(deb
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake -B ${CMAKE_BINARY_DIR}/deb
  DEPENDS lyr lyrhost lyrctl lyr_man
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Debian packages in ${CMAKE_BINARY_DIR}/deb")
