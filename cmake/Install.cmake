# Install rules: liblyr.so (with its soname link), the public headers, the
# host program and the test controller, their man pages, a CMake package
# (find_package(lyr) -> lyr::lyr) and lyr.pc. Relocatable: every path is
# relative to the prefix given to `cmake --install --prefix`.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The build tree sees the headers in the source tree, an installed
# consumer under the prefix.
set_property(TARGET lyr PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>"
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")

# The installed programs find the installed library next to them.
file(RELATIVE_PATH LYR_BIN_TO_LIB
  "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
set_target_properties(lyrhost lyrctl PROPERTIES INSTALL_RPATH "$ORIGIN/${LYR_BIN_TO_LIB}")

install(TARGETS lyr EXPORT lyrTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS lyrhost lyrctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

set(LYR_PUBLIC_HEADERS ${CMAKE_SOURCE_DIR}/include/lyr.h)
if(EXISTS ${CMAKE_SOURCE_DIR}/include/vrx214.h)
  list(APPEND LYR_PUBLIC_HEADERS ${CMAKE_SOURCE_DIR}/include/vrx214.h)
endif()
install(FILES ${LYR_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

install(FILES ${CMAKE_BINARY_DIR}/man/lyrhost.1 ${CMAKE_BINARY_DIR}/man/lyrctl.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

set(LYR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/lyr)
install(EXPORT lyrTargets NAMESPACE lyr:: DESTINATION ${LYR_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/lyrConfig.cmake.in
  ${CMAKE_BINARY_DIR}/lyrConfig.cmake INSTALL_DESTINATION ${LYR_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/lyrConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/lyrConfig.cmake ${CMAKE_BINARY_DIR}/lyrConfigVersion.cmake
  DESTINATION ${LYR_CMAKE_DIR} COMPONENT dev)

# lyr.pc is written at install time so that it names the prefix actually
# installed to; a library outside the system's own directories gets an
# rpath, so that programs linked with `pkg-config --libs lyr` run as built.
install(CODE "
  set(CMAKE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(LYR_PC_LIBDIR \"\\\${prefix}/${CMAKE_INSTALL_LIBDIR}\")
  set(LYR_PC_INCLUDEDIR \"\\\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\")
  set(LYR_PC_RPATH \"\")
  if(NOT \"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")
    set(LYR_PC_RPATH \" -Wl,-rpath,\\\${libdir}\")
  endif()
  # Written straight into place (under DESTDIR when packaging), so that
  # installs into several prefixes at once do not share a file.
  set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/lyr.pc\")
  message(STATUS \"Installing: \${pc}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/cmake/lyr.pc.in\" \"\${pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/lyr.pc\")
" COMPONENT dev)
