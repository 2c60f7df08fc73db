# The log system against spdlog's async logger and fprintf under a mutex.
pkg_check_modules(SPDLOG REQUIRED IMPORTED_TARGET spdlog)
add_executable(log_bench ${CMAKE_CURRENT_LIST_DIR}/log_bench.cpp)
target_link_libraries(log_bench PRIVATE lyr_static benchmark::benchmark PkgConfig::SPDLOG)
