#!/usr/bin/env bash
# real_time_fixture.sh CHECK: runs the real-time check CHECK over a made-up tree. A new read of
# the steady clock in a component must be refused, naming the file and line, and so must each
# real-time wait (a sleep, a timed wait of a condition variable or a future); the same read in
# an allowed file (the clock itself) and a read or wait through a Clock must pass.
set -euo pipefail
check="$1"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/base" "$tree/src/control"
printf 'SteadyTime Clock::SteadyNow() const { return std::chrono::steady_clock::now(); }\n' \
  >"$tree/src/base/time.cpp"
printf '%s\n' 'void Tick(const Clock& clock, WakeQueue& wake, const std::stop_token& stop) {' \
  '  auto next = clock.SteadyNow();' '  clock.WaitUntil(wake, stop, next);' '}' \
  >"$tree/src/control/loop.cpp"
if ! out=$(bash "$check" --root "$tree" 2>&1); then
  echo "FAIL: a tree that reads time only through its clock was refused:"$'\n'"$out"
  exit 1
fi

printf 'void Tick() {\n  auto next = std::chrono::steady_clock::now();\n}\n' \
  >"$tree/src/control/loop.cpp"
if out=$(bash "$check" --root "$tree" 2>&1); then
  echo "FAIL: a new steady_clock::now() in src/control passed the check:"$'\n'"$out"
  exit 1
fi
if ! grep -q "^src/control/loop.cpp:2:" <<<"$out" || grep -q "src/base/time.cpp" <<<"$out"; then
  echo "FAIL: the refusal does not name exactly the new read:"$'\n'"$out"
  exit 1
fi

# Each of the other refused forms, one at a time.
for form in 'std::chrono::system_clock::now()' 'std::this_thread::sleep_for(1s)' \
  'std::this_thread::sleep_until(*ctx->Deadline())' 'cv.wait_for(lock, 1s)' \
  'hand_off->cv.wait_until(lock, *deadline)' 'any_cv.wait_until(lock, stop, deadline, ready)' \
  'done.wait_until(deadline)'; do
  printf 'void Tick() {\n  %s;\n}\n' "$form" >"$tree/src/control/loop.cpp"
  if bash "$check" --root "$tree" >/dev/null 2>&1; then
    echo "FAIL: \"$form\" in src/control passed the check"
    exit 1
  fi
done
echo "PASS: a new real-clock read in src/ is refused, one in the clock itself is not"
