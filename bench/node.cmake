# Node messaging between two processes on 127.0.0.1 against ZeroMQ tcp, nng
# tcp and raw TCP with one send per message.
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
find_package(nng REQUIRED)
add_executable(node_bench ${CMAKE_CURRENT_LIST_DIR}/node_bench.cpp)
target_link_libraries(node_bench PRIVATE lyr_static benchmark::benchmark PkgConfig::ZMQ nng::nng)
