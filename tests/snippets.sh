# snippets.sh: the code blocks of a Markdown file that come from examples/.
# A block is announced by a line "<!-- from FILE NAME -->" and must equal
# the lines of FILE between its two "// [NAME]" marker lines.
# check_snippets DOC SOURCE_DIR: prints each mismatch, returns 1 on any.
check_snippets() {
  local doc=$1 src=$2 bad=0 file name
  while read -r file name; do
    want=$(awk -v m="// [$name]" 'index($0, m) { if (on) exit; on = 1; next } on' "$src/$file")
    got=$(awk -v f="$file" -v n="$name" '
      $0 == "<!-- from " f " " n " -->" { seen = 1; next }
      seen && /^```/ { if (on) exit; on = 1; next }
      on' "$doc")
    if [ -z "$want" ] || [ "$want" != "$got" ]; then
      echo "snippet $file [$name] in $(basename "$doc") differs from the source:" >&2
      diff <(echo "$want") <(echo "$got") >&2 || true
      bad=1
    fi
  done < <(sed -n 's/^<!-- from \([^ ]*\) \([^ ]*\) -->$/\1 \2/p' "$doc")
  return $bad
}
