#!/usr/bin/env bash
# The compiler prefix of bench/cold_build.sh (ccache's CCACHE_PREFIX, which ccache still applies
# with the cache switched off): runs the compile it is given and appends "<CPU seconds> <output
# file>" to the file VESK_UNIT_LOG names.
out=unknown
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  if [ "${args[i]}" = -o ]; then out=${args[i + 1]}; fi
done
exec 3>&1 4>&2
TIMEFORMAT='%U %S'
t=$({ time "$@" 1>&3 2>&4; } 2>&1)
rc=$?
read -r user sys <<<"$t"
echo "$user $sys $out" | awk '{ printf "%.2f %s\n", $1 + $2, $3 }' >>"${VESK_UNIT_LOG:?}"
exit "$rc"
