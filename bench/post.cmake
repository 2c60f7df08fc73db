# post_bench: in-process post -> delivery throughput and ping-pong round
# trips, against ZeroMQ inproc, nng inproc and the C++ Actor Framework.
# CAF 0.17 ships no CMake or pkg-config file: its core library and headers
# are found directly.
pkg_check_modules(POST_ZMQ REQUIRED IMPORTED_TARGET libzmq)
find_package(nng REQUIRED)
find_library(POST_CAF_CORE caf_core REQUIRED)
find_path(POST_CAF_INCLUDE caf/all.hpp REQUIRED)

add_executable(post_bench ${CMAKE_CURRENT_LIST_DIR}/post_bench.cpp)
target_include_directories(post_bench PRIVATE ${POST_CAF_INCLUDE})
target_link_libraries(post_bench PRIVATE lyr_static benchmark::benchmark PkgConfig::POST_ZMQ nng::nng
  ${POST_CAF_CORE} Threads::Threads)
