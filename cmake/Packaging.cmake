# Debian packages (`make deb`): liblyr1 (the library), liblyr-dev (headers,
# the CMake package and lyr.pc) and lyr-tools (lyrhost, lyrctl and their man
# pages), built by dpkg-buildpackage from debian/ with the system's
# hardening flags, in BUILD/deb. The package build configures its own tree
# with prefix /usr, so it does not depend on this build's targets.
find_program(LYR_DPKG_BUILDPACKAGE dpkg-buildpackage)
if(LYR_DPKG_BUILDPACKAGE)
  add_custom_target(deb
    COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/build_deb.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/deb
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    USES_TERMINAL
    COMMENT "Debian packages in ${CMAKE_BINARY_DIR}/deb")
endif()
