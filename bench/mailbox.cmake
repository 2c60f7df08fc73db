# mailbox_bench: one-way throughput of pointer-sized blocks through a lyr
# mailbox, a pipe carrying pointers and ZeroMQ inproc PUSH/PULL.
pkg_check_modules(MAILBOX_ZMQ REQUIRED IMPORTED_TARGET libzmq)
add_executable(mailbox_bench ${CMAKE_CURRENT_LIST_DIR}/mailbox_bench.cpp)
target_link_libraries(mailbox_bench PRIVATE lyr_static benchmark::benchmark PkgConfig::MAILBOX_ZMQ Threads::Threads)
