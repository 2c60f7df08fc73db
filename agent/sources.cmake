# Sources of agent/: the library's, its test program's and its test hosts'.
set(LYR_agent_SOURCES
  agent_inst.cpp
  agent_log_test.cpp
  agent_msg_test.cpp
  agent_protocol.cpp
  agent_start.cpp
  agent_timer_test.cpp
)
set(LYR_agent_TESTS
  agent_e2e_test.cpp
  agent_inst_test.cpp
  agent_protocol_test.cpp
  agent_testutil.cpp
  ../testing/child_process.cpp
)
set(LYR_agent_TESTHOSTS
)
