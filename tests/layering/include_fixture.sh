#!/usr/bin/env bash
# include_fixture.sh CHECK TABLE: runs the include check CHECK over a made-up tree against the
# real component table TABLE. An include of control from http must be refused, naming the file
# and both components; the same tree with only http's downward include (net) must pass.
set -euo pipefail
check="$1"
table="$2"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/http" "$tree/src/control" "$tree/src/net"
echo '#pragma once' >"$tree/src/control/operations.h"
echo '#pragma once' >"$tree/src/net/stream.h"
printf '#include "net/stream.h"\n#include "control/operations.h"\n' >"$tree/src/http/server.cpp"

if out=$(bash "$check" --root "$tree" --table "$table" 2>&1); then
  echo "FAIL: http including control passed the check:"$'\n'"$out"
  exit 1
fi
if ! grep -q "src/http/server.cpp:2: http includes control/operations.h" <<<"$out" ||
  grep -q "net/stream.h" <<<"$out"; then
  echo "FAIL: the refusal does not name exactly the include of control:"$'\n'"$out"
  exit 1
fi

printf '#include "net/stream.h"\n' >"$tree/src/http/server.cpp"
if ! out=$(bash "$check" --root "$tree" --table "$table" 2>&1); then
  echo "FAIL: http including net was refused:"$'\n'"$out"
  exit 1
fi
echo "PASS: an include of control from http is refused, one of net is not"
