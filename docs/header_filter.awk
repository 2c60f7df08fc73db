# Doxygen input filter for the public headers. Their plain // comments are
# the contracts, so they become Doxygen comments here rather than in the
# headers:
# - a banner between two "// ----" lines opens a module (the subsystem) that
#   lasts until the next banner. Its title is the banner's first sentence,
#   or what comes before that sentence's first ": " ("Nodes: TCP
#   connections ..." is the module Nodes); the whole text is its body;
# - a comment documents the declaration right below it. It documents the
#   further declarations of the run below it (up to a blank line) as one
#   member group, except that a function in that run must be named in the
#   comment (an overload of the first by its name alone), or the comment
#   must speak of the run as a whole ("each", "both"): a function the
#   comment does not name ends the group and is left undocumented, so that
#   the check for undocumented exports fails on a borrowed comment;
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
# The banner's title: its first sentence, up to the first ": " in it.
function banner_title(text,   s, cut) {
  s = text
  if (match(s, /\.( |\n|$)/)) s = substr(s, 1, RSTART - 1)
  cut = index(s, ": "); if (cut > 0) s = substr(s, 1, cut - 1)
  return s
}
# The function a declaration line declares, or "" when it declares none (a
# macro, a type, a field, a line inside a declaration).
function declared_function(line,   s) {
  if (line ~ /^[ \t]*(#|typedef|using|static_assert|template|class|struct|enum)/) return ""
  if (line ~ /operator[^ \t(]*[ \t]*\(/) { s = line; sub(/.*operator/, "operator", s); sub(/[ \t]*\(.*/, "", s); return s }
  if (!match(line, /[A-Za-z_~][A-Za-z0-9_]*[ \t]*\(/)) return ""
  s = substr(line, RSTART, RLENGTH); sub(/[ \t]*\($/, "", s)
  return s
}
# Whether the comment names `name` as a word of its own.
function names(text, name,   i, before, after, rest, n) {
  rest = text; n = length(name)
  while ((i = index(rest, name)) > 0) {
    before = i > 1 ? substr(rest, i - 1, 1) : " "
    after = substr(rest, i + n, 1)
    if (before !~ /[A-Za-z0-9_]/ && after !~ /[A-Za-z0-9_]/) return 1
    rest = substr(rest, i + n)
  }
  return 0
}
NR == 1 { print "/** @file */" }
/^\/\/ ----------/ {
  if (!banner) {
    close_member(); close_module()
    banner = 1; text = ""; print ""; next
  }
  banner = 0
  gsub(/--/, "\\--", text)  # an option's two dashes, not Markdown's en dash
  title = banner_title(text)
  printf "/** @defgroup %s %s\n", group_id(title), title
  body = text
  # A first sentence that is the title itself is not said twice.
  if (index(body, title ".") == 1) { body = substr(body, length(title) + 2); sub(/^[ \n]+/, "", body) }
  if (body == title) body = ""
  if (body != "") printf "%s\n", body
  print "@{ */"
  module = 1
  next
}
banner {
  line = $0; sub(/^\/\/ ?/, "", line)
  if (line == "") text = text "\n\n"; else text = (text == "" || text ~ /\n$/) ? text line : text " " line
  print ""
  next
}
function flush_comment() { if (comment) { printf "%s", held; held = ""; comment = 0 } }
/^[ \t]*\/\/( |$)/ {
  close_member()
  line = $0; sub(/\/\//, "///", line); gsub(/--/, "\\--", line); held = held line "\n"; comment = 1
  plain = $0; sub(/^[ \t]*\/\/ ?/, "", plain); said = (comment_open ? said " " : "") plain; comment_open = 1
  next
}
{ comment_open = 0 }
/^[ \t]*$/ { close_member(); flush_comment(); continued = 0; print; next }
/^[ \t]*(public|protected|private):/ || /^[ \t]*}/ || (/^#/ && !/^#define/) { close_member(); flush_comment() }
{
  line = $0
  # A trailing comment starts after the last string literal of the line.
  code = line; rest = ""
  if (match(line, /.*"/)) { code = substr(line, 1, RLENGTH); rest = substr(line, RLENGTH + 1) } else { code = ""; rest = line }
  if (sub(/[ \t]\/\/ /, " ///< ", rest)) { tail = rest; sub(/.*\/\/\/< /, "", tail); head = substr(rest, 1, length(rest) - length(tail)); gsub(/--/, "\\--", tail); line = code head tail }
  fn = continued ? "" : declared_function($0)
  if (member && fn != "" && fn != first_fn && !names(said, fn) && !names(said, "each") && !names(said, "both")) close_member()
  if (comment && line !~ /^[ \t]*(template|class|struct|typedef struct|enum)[ <]/ && line !~ /\{[ \t]*$/ && (line !~ /^#/ || line ~ /^#define/) && line !~ /^[ \t]*(public|protected|private):/) {
    print "/**@{*/"; member = 1; first_fn = fn
  }
  flush_comment()
  print line
  # The next line goes on with this declaration unless this one ended it.
  stripped = $0; sub(/[ \t]*\/\/.*$/, "", stripped)
  continued = (stripped !~ /[;{}][ \t]*$/ && stripped !~ /^#/ && stripped !~ /^[ \t]*(public|protected|private):/)
}
END { close_member(); flush_comment(); close_module(); print "" }
