#!/usr/bin/env bash
# The include side of the component table (cmake/layering.txt): every file of a component under
# src/ includes only its own headers and those of the components its line names. CMake checks the
# link side when it configures (cmake/layering.cmake). Also checks that docs/DESIGN.md quotes the
# table as it stands (between its "component table" markers).
# Prints every include the table does not allow, and any difference in DESIGN's copy, and exits 1
# when there is any.
#
#   check-layering.sh [--root DIR] [--table FILE]   check DIR (default: this repository) against
#                                                   FILE (default: DIR/cmake/layering.txt)
#   check-layering.sh --design-table                print the table as DESIGN quotes it
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
table_file=""
print_design=0
while (($#)); do
  case "$1" in
    --root) root="$2"; shift 2 ;;
    --table) table_file="$2"; shift 2 ;;
    --design-table) print_design=1; shift ;;
    *) echo "check-layering: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n "$table_file" ]] || table_file="$root/cmake/layering.txt"
if [[ ! -f "$table_file" ]]; then
  echo "check-layering: no component table at $table_file" >&2
  exit 1
fi

# The table as "folder uses..." lines, bottom up: comments and blank lines dropped, a line that
# starts with a blank joined to the one above, and every name checked to be defined above it.
table=$(awk -v file="$table_file" '
  function flush(    n, w, i) {
    if (entry == "") return
    if (entry !~ /^[^ \t:]+:/) { printf "%s: \"%s\" is not \"<folder>: <folders it may use>\"\n", file, entry > "/dev/stderr"; bad = 1; return }
    sub(/:/, " ", entry)
    sub(/[ \t]+$/, "", entry)
    n = split(entry, w, /[ \t]+/)
    if (w[1] in defined) { printf "%s names the component %s twice\n", file, w[1] > "/dev/stderr"; bad = 1 }
    for (i = 2; i <= n; i++) {
      if (!(w[i] in defined)) { printf "%s: %s may use %s, which is on no line above it\n", file, w[1], w[i] > "/dev/stderr"; bad = 1 }
    }
    defined[w[1]] = 1
    line = w[1]
    for (i = 2; i <= n; i++) line = line " " w[i]
    print line
    entry = ""
  }
  /^[ \t]*(#|$)/ { next }
  /^[ \t]/ { entry = entry " " $0; next }
  { flush(); entry = $0 }
  END { flush(); exit bad }
' "$table_file")

design_table() {
  echo "| component | may use |"
  echo "|---|---|"
  while read -r folder uses; do
    if [[ -z "$uses" ]]; then
      echo "| \`$folder\` | nothing of ours |"
    else
      echo "| \`$folder\` | \`${uses// /\`, \`}\` |"
    fi
  done <<<"$table"
}
if ((print_design)); then
  design_table
  exit 0
fi

files=()
while read -r component _; do
  [[ -d "$root/src/$component" ]] || continue
  while IFS= read -r f; do files+=("$f"); done < <(
    find "$root/src/$component" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
done <<<"$table"

# One pass over every file: the owner of a file and of an included header is the longest
# folder of the table its path starts with.
bad=0
awk -v table="$table" -v src="$root/src/" -v table_file="$table_file" '
  BEGIN {
    n = split(table, lines, "\n")
    for (i = 1; i <= n; i++) {
      m = split(lines[i], w, " ")
      list[i] = w[1]
      for (j = 2; j <= m; j++) uses[w[1], w[j]] = 1
    }
  }
  function owner(path,    i, best) {
    best = ""
    for (i = 1; i <= n; i++) {
      if (index(path, list[i] "/") == 1 && length(list[i]) > length(best)) best = list[i]
    }
    return best
  }
  FNR == 1 { self = owner(substr(FILENAME, length(src) + 1)) }
  /^[ \t]*#[ \t]*include[ \t]*"/ {
    header = $0
    sub(/^[^"]*"/, "", header)
    sub(/".*$/, "", header)
    dep = owner(header)
    if (dep == "") {
      top = header
      sub(/\/.*$/, "", top)
      if (header ~ /\// && system("test -d \"" src top "\"") == 0) {
        printf "%s:%d: includes %s, which is in no component of %s\n", FILENAME, FNR, header, table_file
        bad++
      }
      next
    }
    if (dep != self && !((self, dep) in uses)) {
      printf "%s:%d: %s includes %s, and %s does not let %s use %s\n", FILENAME, FNR, self, header, table_file, self, dep
      bad++
    }
  }
  END {
    if (bad) {
      printf "check-layering: %d include(s) the component table does not allow (see docs/DESIGN.md)\n", bad
      exit 1
    }
  }
' "${files[@]}" || bad=1

design="$root/docs/DESIGN.md"
if [[ -f "$design" ]]; then
  quoted=$(awk '/^<!-- component table/ { on = 1; next } /^<!-- end of the component table/ { on = 0 } on' "$design")
  if [[ "$quoted" != "$(design_table)" ]]; then
    echo "check-layering: docs/DESIGN.md does not quote $table_file as it stands; between its" \
      "\"component table\" markers put the output of scripts/check-layering.sh --design-table:"
    diff <(echo "$quoted") <(design_table) || true
    bad=1
  fi
fi
((bad == 0)) || exit 1
echo "check-layering: ${#files[@]} files of $(wc -l <<<"$table") components include only what" \
  "their line of the component table allows"
