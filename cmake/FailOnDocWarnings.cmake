# Doxygen writes its warnings to a log file. `docs` fails on every warning
# but the undocumented fields, constants and types of the records: each
# exported function needs its documentation, and no comment may be broken.
if(EXISTS ${WARNINGS})
  file(STRINGS ${WARNINGS} lines)
  set(failing "")
  foreach(line IN LISTS lines)
    if(line MATCHES "is not documented" AND
       line MATCHES "(\\((variable|macro definition|typedef|enumvalue|enumeration)\\)|Compound [A-Za-z0-9_]+ is not)")
      continue()
    endif()
    string(APPEND failing "${line}\n")
  endforeach()
  if(NOT failing STREQUAL "")
    message("${failing}")
    message(FATAL_ERROR "docs: Doxygen warnings (every export needs its documentation)")
  endif()
endif()
