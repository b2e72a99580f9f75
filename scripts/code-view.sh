#!/usr/bin/env bash
# The compiler's own view of the source tree, for the checks that look for a call by its name
# (check-held-folders.sh, check-threads.sh, check-real-time.sh): every .cpp and .h under src/ and
# cmd/ is cut into tokens by clang's own lexer (clang -cc1 -dump-raw-tokens), and written again
# to OUT at the same relative path with every comment blanked, every string and character
# literal (raw strings, prefixed and user-defined literals among them) reduced to its quotes, and
# every number to "0", each token at its own line and column. So a digit separator (1'000), a
# raw string, a comment or a quote inside a literal cannot hide the code after it, and a check
# that reads OUT reads what the compiler reads, line for line.
#
#   code-view.sh ROOT OUT
set -euo pipefail
root=$1
out=$2
if ! command -v clang >/dev/null 2>&1; then
  echo "code-view: clang is needed to read the code as the compiler does (apt-get install clang)" >&2
  exit 2
fi
mkdir -p "$out"
cd "$root"
files=()
for top in src cmd; do
  [[ -d "$top" ]] || continue
  while IFS= read -r f; do files+=("$f"); done < <(find "$top" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
done
((${#files[@]})) || exit 0

# The lexer writes each token to its standard error as
#   kind 'spelling'<TAB>[flags]<TAB>Loc=<file:line:col>
# (a spelling may span lines: a comment, a raw string, white space). Four lexers at a time,
# each over a share of the files.
dumps=$(mktemp -d)
trap 'rm -rf "$dumps"' EXIT
printf '%s\0' "${files[@]}" |
  xargs -0 -P4 -n64 bash -c 'clang -cc1 -dump-raw-tokens -std=c++2b -x c++ "$@" \
    2>"$0/$$.tokens" >/dev/null || true' "$dumps"

perl -e '
use strict;
use warnings;
my ($out, @dumps) = @ARGV;
my (%lines, %last);
for my $d (@dumps) {
  open(my $in, "<", $d) or die "$d: $!";
  local $/;
  my $t = <$in>;
  close $in;
  while ($t =~ /^(\w+) \x27(.*?)\x27\t[^\t\n]*\tLoc=<([^<>]*?):(\d+):(\d+)>$/msg) {
    my ($kind, $spelling, $file, $line, $col) = ($1, $2, $3, $4, $5);
    $lines{$file} //= [];
    my $nl = ($spelling =~ tr/\n//);
    my $end = $line + $nl;
    $last{$file} = $end if !defined $last{$file} || $end > $last{$file};
    next if $kind eq "comment" || $kind eq "unknown";
    my $put;
    if ($kind =~ /string_literal/) { $put = q{""}; }
    elsif ($kind =~ /char_constant/) { $put = "\x27\x27"; }
    elsif ($kind eq "numeric_constant") { $put = "0"; }
    elsif ($nl) { next; }
    else { $put = $spelling; }
    my $l = \$lines{$file}[$line - 1];
    $$l //= "";
    # A literal is put back shorter than it was, so a token never starts before the line ends.
    $$l .= " " x ($col - 1 - length $$l);
    $$l .= $put;
  }
}
for my $file (keys %lines) {
  my $path = "$out/$file";
  (my $dir = $path) =~ s{/[^/]*$}{};
  system("mkdir", "-p", $dir) == 0 or die;
  open(my $o, ">", $path) or die "$path: $!";
  my $n = $last{$file} // 0;
  for my $i (0 .. $n - 1) { print $o (($lines{$file}[$i] // "") . "\n"); }
  close $o;
}
' "$out" "$dumps"/*.tokens

# A file the lexer could not read at all would be missing from OUT, and so pass unseen.
for f in "${files[@]}"; do
  if [[ ! -e "$out/$f" ]]; then
    if [[ -s "$f" ]] && grep -q '[^[:space:]]' "$f"; then
      echo "code-view: the lexer gave no tokens for $f" >&2
      exit 2
    fi
    mkdir -p "$(dirname "$out/$f")"
    : >"$out/$f"
  fi
done
