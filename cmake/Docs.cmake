# `cmake --build BUILD --target docs`: the Doxygen reference of the public
# headers in BUILD/docs/html; fails when an export has no documentation.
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
    COMMAND ${DOXYGEN} ${CMAKE_BINARY_DIR}/Doxyfile
    COMMAND ${CMAKE_COMMAND} -DWARNINGS=${CMAKE_BINARY_DIR}/docs/warnings.txt
            -P ${CMAKE_SOURCE_DIR}/cmake/FailOnDocWarnings.cmake
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Reference in ${CMAKE_BINARY_DIR}/docs/html")
endif()
