# timer_bench: arming, killing and firing lyr timers against libuv timers and
# boost::asio steady_timer (header-only, needs Boost.System's headers only).
pkg_check_modules(TIMER_UV REQUIRED IMPORTED_TARGET libuv)
find_package(Boost REQUIRED)

add_executable(timer_bench ${CMAKE_CURRENT_SOURCE_DIR}/timer_bench.cpp)
target_link_libraries(timer_bench PRIVATE lyr_static benchmark::benchmark PkgConfig::TIMER_UV
  Boost::boost Threads::Threads)
