#!/usr/bin/env bash
# The include side of the component order: every file of a component under src/ includes only
# its own headers and those of the components listed before it in VESK_COMPONENTS (top-level
# CMakeLists.txt). CMake checks the link side when it configures (cmake/layering.cmake).
# Prints every include that points up the order and exits 1 when there is any.
set -euo pipefail
cd "$(dirname "$0")/.."

# The list, in order: the words between "set(VESK_COMPONENTS" and the closing parenthesis.
order=$(awk '/^set\(VESK_COMPONENTS/ { on = 1 } on { print } on && /\)/ { exit }' CMakeLists.txt |
  sed -e 's/set(VESK_COMPONENTS//' -e 's/)//' | tr -s ' \t' '\n\n' | sed '/^$/d')
if [[ -z "$order" ]]; then
  echo "check-layering: no VESK_COMPONENTS list in CMakeLists.txt" >&2
  exit 1
fi

files=()
while IFS= read -r component; do
  [[ -d "src/$component" ]] || continue
  while IFS= read -r f; do files+=("$f"); done < <(
    find "src/$component" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
done <<<"$order"

# One pass over every file: the owner of a file and of an included header is the longest
# listed folder its path starts with.
awk -v order="$order" '
  BEGIN {
    n = split(order, list, "\n")
    for (i = 1; i <= n; i++) place[list[i]] = i
  }
  function owner(path,    i, best) {
    best = ""
    for (i = 1; i <= n; i++) {
      if (index(path, list[i] "/") == 1 && length(list[i]) > length(best)) best = list[i]
    }
    return best
  }
  FNR == 1 { self = owner(substr(FILENAME, 5)) }
  /^[ \t]*#[ \t]*include[ \t]*"/ {
    header = $0
    sub(/^[^"]*"/, "", header)
    sub(/".*$/, "", header)
    dep = owner(header)
    if (dep == "") {
      top = header
      sub(/\/.*$/, "", top)
      if (header ~ /\// && system("test -d src/" top) == 0) {
        printf "%s:%d: includes %s, which is in no component of VESK_COMPONENTS\n", FILENAME, FNR, header
        bad++
      }
      next
    }
    if (place[dep] > place[self]) {
      printf "%s:%d: %s includes %s: %s is listed after %s in VESK_COMPONENTS\n", FILENAME, FNR, self, header, dep, self
      bad++
    }
  }
  END {
    if (bad) {
      printf "check-layering: %d include(s) point up the component order (see docs/DESIGN.md)\n", bad
      exit 1
    }
  }
' "${files[@]}"
echo "check-layering: ${#files[@]} files of $(wc -l <<<"$order") components include only downwards"
