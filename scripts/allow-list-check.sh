# Sourced by the checks that refuse a pattern in the source tree outside a list of files, each
# file with its reason (check-real-time.sh, check-threads.sh). The caller sets `name` (the
# check's name in its messages), `folders` (where to look, relative to the root), `pattern` (an
# extended regular expression), `advice` (what to do instead) and `allowed` (entries
# "path|why"; a path ending in "/" covers a folder), then calls allow_list_main "$@". An entry
# listed twice is refused.
#
#   <check>.sh [--root DIR]   check DIR (default: this repository)
#
# Prints every refused line (what is in a comment or a literal does nothing and is passed) and
# exits 1 when there is any;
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

# The lines of the tree under `root` where `pattern` matches, as "file:line:text". The pattern
# is matched on the compiler's own view of the code (scripts/code-view.sh: comments blanked,
# literals reduced to their quotes), as Perl reads a regular expression, over the whole file, so
# a match may span lines; it is reported at the line it starts on, with the line as written.
# VESK_CODE_VIEW names a view made already for the same tree.
allow_list_hits() {
  local view=${VESK_CODE_VIEW:-}
  if [[ -z "$view" ]]; then
    view=$(mktemp -d)
    # shellcheck disable=SC2064
    trap "rm -rf '$view'" EXIT
    bash "$(dirname "${BASH_SOURCE[0]}")/code-view.sh" "$1" "$view" >&2
  fi
  perl -e '
    use strict;
    use warnings;
    my ($root, $view, $pattern, @folders) = @ARGV;
    my @files;
    for my $d (@folders) {
      next unless -d "$root/$d";
      open(my $find, "-|", "find", "$root/$d", "-type", "f", "(", "-name", "*.cpp", "-o", "-name",
        "*.h", ")") or die;
      push @files, map { chomp; substr($_, length($root) + 1) } <$find>;
      close $find;
    }
    for my $f (sort @files) {
      local $/;
      open(my $cv, "<", "$view/$f") or die "$view/$f: $!";
      my $c = <$cv>;
      close $cv;
      my %seen;
      my @text;
      while ($c =~ /$pattern/g) {
        my $line = (substr($c, 0, $-[0]) =~ tr/\n//) + 1;
        next if $seen{$line}++;
        if (!@text) {
          open(my $in, "<", "$root/$f") or die "$f: $!";
          @text = split /\n/, <$in>, -1;
          close $in;
        }
        print "$f:$line:$text[$line - 1]\n";
      }
    }
  ' "$1" "$view" "$pattern" "${folders[@]}"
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
  local dups
  dups=$(printf '%s\n' "${allowed[@]%%|*}" | sort | uniq -d)
  if [[ -n "$dups" ]]; then
    while IFS= read -r path; do echo "$name: $path is listed twice; list it once" >&2; done <<<"$dups"
    status=1
  fi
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
