# After Doxygen: the man(3) pages of the reference, in MAN_DIR (BUILD/docs/
# man/man3). Doxygen writes one page per module, record and header; the
# module pages, named by the module's id ("tasks", "system"), become
# lyr_<id>.3 so that they meet no other package's pages, and every exported
# function of EXPORTS (scripts/exports.txt) gets a page of its own name that
# points to the page describing it (".so", as man-db follows it).
#   cmake -DMAN_DIR=... -DEXPORTS=... -P ManPages3.cmake
file(GLOB pages RELATIVE ${MAN_DIR} ${MAN_DIR}/*.3)
# Doxygen leaves a record's or a header's NAME line without the " \- what"
# part that whatis and apropos read.
foreach(page IN LISTS pages)
  file(READ ${MAN_DIR}/${page} text)
  if(text MATCHES "\n\\.SH NAME\n([^\n\\]+)\n")
    set(name "${CMAKE_MATCH_1}")
    string(REPLACE "\n.SH NAME\n${name}\n" "\n.SH NAME\n${name} \\- ${name} of the lyr messaging platform\n" text "${text}")
    file(WRITE ${MAN_DIR}/${page} "${text}")
  endif()
endforeach()
set(renamed "")
foreach(page IN LISTS pages)
  if(page MATCHES "^[a-z0-9]+\\.3$" AND NOT page MATCHES "^lyr_")
    file(RENAME ${MAN_DIR}/${page} ${MAN_DIR}/lyr_${page})
    list(APPEND renamed lyr_${page})
  else()
    list(APPEND renamed ${page})
  endif()
endforeach()

# Module pages first: a header's page lists every function too, without
# the description.
list(SORT renamed)
set(modules ${renamed})
list(FILTER modules INCLUDE REGEX "^lyr_")
list(FILTER renamed EXCLUDE REGEX "^lyr_")
list(PREPEND renamed ${modules})

file(STRINGS ${EXPORTS} exports REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
set(linked 0)
foreach(name IN LISTS exports)
  foreach(page IN LISTS renamed)
    if(page STREQUAL "${name}.3")
      continue()
    endif()
    file(STRINGS ${MAN_DIR}/${page} hit REGEX "^\\.RI \".*\\\\fB${name}\\\\fP \\(")
    if(hit)
      file(WRITE ${MAN_DIR}/${name}.3 ".so man3/${page}\n")
      math(EXPR linked "${linked} + 1")
      break()
    endif()
  endforeach()
endforeach()
list(LENGTH exports total)
message(STATUS "man(3): ${linked} of ${total} exports have a page")
