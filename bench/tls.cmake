# Secure node links: the TLS session of net/ against a raw OpenSSL socket
# pair with the same batching, one direction, two threads on 127.0.0.1.
find_package(OpenSSL 3 REQUIRED)
add_executable(tls_bench ${CMAKE_CURRENT_LIST_DIR}/tls_bench.cpp)
target_link_libraries(tls_bench PRIVATE lyr_static benchmark::benchmark OpenSSL::SSL)
