# Man pages of lyrhost and lyrctl, made from their --help by help2man with
# the extra sections in docs/man/*.h2m, so that the pages never drift from
# the programs.
find_program(HELP2MAN help2man REQUIRED)
set(LYR_MAN_PAGES "")
foreach(prog lyrhost lyrctl)
  set(page ${CMAKE_BINARY_DIR}/man/${prog}.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1
            --version-string=${PROJECT_VERSION} --source=lyr
            --include=${CMAKE_SOURCE_DIR}/docs/man/${prog}.h2m
            --output=${page} $<TARGET_FILE:${prog}>
    DEPENDS ${prog} ${CMAKE_SOURCE_DIR}/docs/man/${prog}.h2m
    COMMENT "Man page ${prog}.1")
  list(APPEND LYR_MAN_PAGES ${page})
endforeach()
add_custom_target(lyr_man ALL DEPENDS ${LYR_MAN_PAGES})
