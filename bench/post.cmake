# post_bench: in-process post -> delivery throughput, independent pairs and
# ping-pong round trips, against ZeroMQ inproc, nng inproc and the C++ Actor
# Framework. CAF 0.17 ships no CMake or pkg-config file: its core library and
# headers are found directly.
pkg_check_modules(POST_ZMQ REQUIRED IMPORTED_TARGET libzmq)
find_package(nng REQUIRED)
find_library(POST_CAF_CORE caf_core REQUIRED)
find_path(POST_CAF_INCLUDE caf/all.hpp REQUIRED)

add_executable(post_bench ${CMAKE_CURRENT_LIST_DIR}/post_bench.cpp)
target_include_directories(post_bench PRIVATE ${POST_CAF_INCLUDE})
target_link_libraries(post_bench PRIVATE lyr_static benchmark::benchmark PkgConfig::POST_ZMQ nng::nng
  ${POST_CAF_CORE} Threads::Threads)

# post_blocking_bench: the lyr round trip against a copy of the library whose
# mailboxes sleep at once when empty or full (no spin first), to compare with
# the peers' round trips, which block in the kernel. The copy differs from the
# library in that one constant of os/mailbox.cpp; if the constant is not
# found, the variant is left out with a warning.
set(post_mailbox_src ${CMAKE_SOURCE_DIR}/os/mailbox.cpp)
file(READ ${post_mailbox_src} post_mailbox_text)
string(REGEX REPLACE "constexpr int kSpinRounds = [0-9]+;" "constexpr int kSpinRounds = 0;"
  post_mailbox_blocking "${post_mailbox_text}")
if(post_mailbox_blocking STREQUAL post_mailbox_text)
  message(WARNING "bench: no spin constant in os/mailbox.cpp; post_blocking_bench is not built")
else()
  set(post_mailbox_copy ${CMAKE_CURRENT_BINARY_DIR}/blocking/os/mailbox.cpp)
  set(post_mailbox_old "")
  if(EXISTS ${post_mailbox_copy})
    file(READ ${post_mailbox_copy} post_mailbox_old)
  endif()
  if(NOT post_mailbox_old STREQUAL post_mailbox_blocking)
    file(WRITE ${post_mailbox_copy} "${post_mailbox_blocking}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${post_mailbox_src})
  set(post_blocking_sources ${LYR_SOURCES})
  list(REMOVE_ITEM post_blocking_sources ${post_mailbox_src})
  list(APPEND post_blocking_sources ${post_mailbox_copy})
  add_library(lyr_blocking STATIC ${post_blocking_sources})
  target_include_directories(lyr_blocking PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
  target_compile_definitions(lyr_blocking PRIVATE LYR_BUILDING)
  set_target_properties(lyr_blocking PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(lyr_blocking PUBLIC Threads::Threads ${CMAKE_DL_LIBS} OpenSSL::SSL OpenSSL::Crypto)

  add_executable(post_blocking_bench ${CMAKE_CURRENT_LIST_DIR}/post_bench.cpp)
  target_compile_definitions(post_blocking_bench PRIVATE LYR_BENCH_BLOCKING)
  target_include_directories(post_blocking_bench PRIVATE ${POST_CAF_INCLUDE})
  target_link_libraries(post_blocking_bench PRIVATE lyr_blocking benchmark::benchmark PkgConfig::POST_ZMQ
    nng::nng ${POST_CAF_CORE} Threads::Threads)
endif()
