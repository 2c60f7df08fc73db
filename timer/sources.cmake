# Sources of timer/: the library's, its test program's and its test hosts'.
set(LYR_timer_SOURCES
  instance_timers.cpp
  timer_manager.cpp
  timer_service.cpp
)
set(LYR_timer_TESTS
  timer_manager_test.cpp
  timer_service_test.cpp
)
set(LYR_timer_TESTHOSTS
)
