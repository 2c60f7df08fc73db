# `cmake --build BUILD --target docs`: the Doxygen reference of the public
# headers in BUILD/docs/html, with docs/guide.md as its main page, and their
# man(3) pages in BUILD/docs/man/man3 (installed with the headers once
# made); fails when an export has no documentation of its own.
find_program(DOXYGEN doxygen)
set(LYR_DOC_HEADERS "${CMAKE_SOURCE_DIR}/include/lyr.h")
if(EXISTS ${CMAKE_SOURCE_DIR}/include/vrx214.h)
  string(APPEND LYR_DOC_HEADERS " ${CMAKE_SOURCE_DIR}/include/vrx214.h")
endif()
configure_file(${CMAKE_SOURCE_DIR}/docs/Doxyfile.in ${CMAKE_BINARY_DIR}/Doxyfile @ONLY)
if(DOXYGEN)
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/docs
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/docs/warnings.txt ${CMAKE_BINARY_DIR}/docs/html
            ${CMAKE_BINARY_DIR}/docs/man
    COMMAND ${DOXYGEN} ${CMAKE_BINARY_DIR}/Doxyfile
    COMMAND ${CMAKE_COMMAND} -DWARNINGS=${CMAKE_BINARY_DIR}/docs/warnings.txt
            -P ${CMAKE_SOURCE_DIR}/cmake/FailOnDocWarnings.cmake
    COMMAND ${CMAKE_COMMAND} -DMAN_DIR=${CMAKE_BINARY_DIR}/docs/man/man3
            -DEXPORTS=${CMAKE_SOURCE_DIR}/scripts/exports.txt -P ${CMAKE_SOURCE_DIR}/cmake/ManPages3.cmake
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Reference in ${CMAKE_BINARY_DIR}/docs/html")
endif()
