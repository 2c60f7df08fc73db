# Sources of video/: the library's and its test program's.
set(LYR_video_SOURCES
  builtin_player.cpp
  facade_api.cpp
  stream_table.cpp
)
set(LYR_video_TESTS
  builtin_player_test.cpp
  facade_api_test.cpp
  scripted_player.cpp
  stream_table_test.cpp
)
set(LYR_video_TESTHOSTS
)
