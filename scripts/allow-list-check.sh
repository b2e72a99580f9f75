# Sourced by the checks that refuse a pattern in the source tree outside a list of files, each
# file with its reason (check-real-time.sh, check-threads.sh). The caller sets `name` (the
# check's name in its messages), `folders` (where to look, relative to the root), `pattern` (an
# extended regular expression), `advice` (what to do instead) and `allowed` (entries
# "path|why"; a path ending in "/" covers a folder), then calls allow_list_main "$@".
#
#   <check>.sh [--root DIR]   check DIR (default: this repository)
#
# Prints every refused line (comments do nothing and are passed) and exits 1 when there is any;
# over this repository it also refuses an entry that matches nothing any more, so the list stays
# as short as the code allows.

# Whether `file` is covered by an entry of `allowed`.
allow_list_covers() {
  local file=$1 entry path
  for entry in "${allowed[@]}"; do
    path=${entry%%|*}
    if [[ "$path" == */ ]]; then
      [[ "$file" == "$path"* ]] && return 0
    elif [[ "$file" == "$path" ]]; then
      return 0
    fi
  done
  return 1
}

# The lines of the tree under `root` that match `pattern`, as "file:line:text", comments left out.
allow_list_hits() {
  local dirs=()
  local d
  for d in "${folders[@]}"; do [[ -d "$1/$d" ]] && dirs+=("$d"); done
  ((${#dirs[@]})) || return 0
  (cd "$1" && grep -rnE --include='*.cpp' --include='*.h' "$pattern" "${dirs[@]}" | sort || true) |
    grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true
}

allow_list_main() {
  local root default_root=1 status=0 hit file entry path
  root="$(cd "$(dirname "${BASH_SOURCE[1]}")/.." && pwd)"
  while (($#)); do
    case "$1" in
      --root) root="$2"; default_root=0; shift 2 ;;
      *) echo "$name: unknown argument $1" >&2; exit 2 ;;
    esac
  done
  local hits
  hits=$(allow_list_hits "$root")
  while IFS= read -r hit; do
    [[ -n "$hit" ]] || continue
    file=${hit%%:*}
    allow_list_covers "$file" && continue
    echo "$hit"
    status=1
  done <<<"$hits"
  if ((status != 0)); then echo "$name: $advice" >&2; fi
  if ((default_root)); then
    for entry in "${allowed[@]}"; do
      path=${entry%%|*}
      if ! grep -qE "^${path//./\\.}" <<<"$hits"; then
        echo "$name: $path is allowed (${entry#*|}) but no line needs it any more;" \
          "take it off the list" >&2
        status=1
      fi
    done
  fi
  exit "$status"
}
