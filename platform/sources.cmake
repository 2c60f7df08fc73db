# Sources of platform/: the library's, its test program's and its test hosts'.
set(LYR_platform_SOURCES
  layer_links.cpp
  lifecycle.cpp
  platform_state.cpp
  shell_hooks.cpp
)
set(LYR_platform_TESTS
  ../core/core_testutil.cpp
  lifecycle_test.cpp
  node_forgery_test.cpp
  shell_hooks_test.cpp
)
set(LYR_platform_TESTHOSTS
)
