# Doxygen writes its warnings to a log file; any warning fails `docs`.
if(EXISTS ${WARNINGS})
  file(READ ${WARNINGS} text)
  if(NOT text STREQUAL "")
    message("${text}")
    message(FATAL_ERROR "docs: Doxygen warnings (every export needs its documentation)")
  endif()
endif()
