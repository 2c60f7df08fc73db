# Sources of mem/: the library's, its test program's and its test hosts'.
set(LYR_mem_SOURCES
  block_carver.cpp
  lyr_stack.cpp
  mem_api.cpp
  mem_pools.cpp
  thread_cache.cpp
)
set(LYR_mem_TESTS
  block_carver_test.cpp
  lyr_stack_test.cpp
  mem_pools_test.cpp
  mem_texts_test.cpp
  thread_cache_test.cpp
)
set(LYR_mem_TESTHOSTS
)
