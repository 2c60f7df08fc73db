# Sources of logging/: the library's, its test program's and its test hosts'.
set(LYR_logging_SOURCES
  log_file.cpp
  log_format.cpp
  log_settings.cpp
  log_system.cpp
  screen.cpp
)
set(LYR_logging_TESTS
  log_file_test.cpp
  log_platform_test.cpp
  log_system_test.cpp
  log_testutil.cpp
  log_wake_test.cpp
)
set(LYR_logging_TESTHOSTS
)
