# Install rules: liblyr.so (with its soname link), the public headers, the
# host program and the test controller (LYR_BUILD_TOOLS), their man pages,
# a CMake package (find_package(lyr) -> lyr::lyr) and lyr.pc. Relocatable: every path is
# relative to the prefix given to `cmake --install --prefix`.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS lyr EXPORT lyrTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)

if(LYR_BUILD_TOOLS)
  # The installed programs find the installed library next to them; in the
  # system's own library folder they need no rpath.
  file(RELATIVE_PATH LYR_BIN_TO_LIB
    "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" lyr_libdir_is_system)
  if(lyr_libdir_is_system EQUAL -1)
    set_target_properties(lyrhost lyrctl PROPERTIES INSTALL_RPATH "$ORIGIN/${LYR_BIN_TO_LIB}")
  endif()
  install(TARGETS lyrhost lyrctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${CMAKE_BINARY_DIR}/man/lyrhost.1 ${CMAKE_BINARY_DIR}/man/lyrctl.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

set(LYR_PUBLIC_HEADERS ${CMAKE_SOURCE_DIR}/include/lyr.h)
if(EXISTS ${CMAKE_SOURCE_DIR}/include/vrx214.h)
  list(APPEND LYR_PUBLIC_HEADERS ${CMAKE_SOURCE_DIR}/include/vrx214.h)
endif()
install(FILES ${LYR_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# The reference's man(3) pages, where `make docs` has made them.
install(DIRECTORY ${CMAKE_BINARY_DIR}/docs/man/man3/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 OPTIONAL COMPONENT dev)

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
