# Doxygen input filter for the public headers. Their plain // comments are
# the contracts, so they become Doxygen comments here rather than in the
# headers:
# - a banner between two "// ----" lines opens a module (the subsystem),
#   named by its first sentence, that lasts until the next banner;
# - a comment documents the run of declarations right below it (up to a
#   blank line), as one member group;
# - a trailing // comment documents the declaration on its left.
# Marker lines are added, so warnings name lines a little after the true ones.
function close_member() { if (member) { print "/**@}*/"; member = 0 } }
function close_module() { if (module) { print "/** @} */"; module = 0 } }
# A module's id: the first word of its title other than "the".
function group_id(t,   w, n, i) {
  n = split(tolower(t), w, /[^a-z0-9]+/)
  for (i = 1; i <= n; ++i) if (w[i] != "" && w[i] != "the") return w[i]
  return "misc"
}
NR == 1 { print "/** @file */" }
/^\/\/ ----------/ {
  if (!banner) {
    close_member(); close_module()
    banner = 1; title = ""; body = ""; print ""; next
  }
  banner = 0
  printf "/** @defgroup %s %s\n", group_id(title), title
  if (body != "") printf "%s", body
  print "@{ */"
  module = 1
  next
}
banner {
  line = $0; sub(/^\/\/ ?/, "", line)
  if (title == "") {
    cut = index(line, ". ")
    if (cut > 0) { title = substr(line, 1, cut - 1); body = substr(line, cut + 2) } else title = line
  } else body = body " " line
  print ""
  next
}
function flush_comment() { if (comment) { printf "%s", held; held = ""; comment = 0 } }
/^[ \t]*\/\/( |$)/ {
  close_member()
  line = $0; sub(/\/\//, "///", line); held = held line "\n"; comment = 1; next
}
/^[ \t]*$/ { close_member(); flush_comment(); print; next }
/^[ \t]*(public|protected|private):/ || /^[ \t]*}/ || (/^#/ && !/^#define/) { close_member(); flush_comment() }
{
  line = $0
  # A trailing comment starts after the last string literal of the line.
  code = line; rest = ""
  if (match(line, /.*"/)) { code = substr(line, 1, RLENGTH); rest = substr(line, RLENGTH + 1) } else { code = ""; rest = line }
  if (sub(/[ \t]\/\/ /, " ///< ", rest)) line = code rest
  if (comment && line !~ /^[ \t]*(template|class|struct|typedef struct|enum)[ <]/ && line !~ /\{[ \t]*$/ && (line !~ /^#/ || line ~ /^#define/) && line !~ /^[ \t]*(public|protected|private):/) {
    print "/**@{*/"; member = 1
  }
  flush_comment()
  print line
}
END { close_member(); flush_comment(); close_module(); print "" }
