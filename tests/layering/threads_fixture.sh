#!/usr/bin/env bash
# threads_fixture.sh CHECK: runs the service-thread check CHECK over a made-up tree. Each way of
# starting a thread outside the guarded primitive must be refused in a new file, naming the
# file and line; a ServiceThread, a thread id and the core count must pass.
set -euo pipefail
check="$1"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/control"
new="$tree/src/control/loop.cpp"
printf '%s\n' 'void Loop::Start() {' \
  '  thread_ = ServiceThread("keep-alive", [this](std::stop_token stop) { Run(stop); });' \
  '  std::thread::id me = std::this_thread::get_id();' \
  '  size_t cores = std::thread::hardware_concurrency();' \
  '  // std::thread in a comment starts nothing' '}' >"$new"
if ! out=$(bash "$check" --root "$tree" 2>&1); then
  echo "FAIL: a service thread, a thread id or the core count was refused:"$'\n'"$out"
  exit 1
fi
for form in 'std::jthread worker([] { Run(); })' 'thread_ = std::jthread([this] { Run(); })' \
  'std::thread t([] { Run(); })' 'std::vector<std::thread> workers' \
  'auto done = std::async(std::launch::async, Run)' 'pthread_create(&tid, nullptr, &Main, this)' \
  'std::list<std::jthread> notifiers'; do
  printf 'void Loop::Start() {\n  %s;\n}\n' "$form" >"$new"
  if out=$(bash "$check" --root "$tree" 2>&1); then
    echo "FAIL: \"$form\" in a new file passed the check"
    exit 1
  fi
  if ! grep -q "^src/control/loop.cpp:2:" <<<"$out"; then
    echo "FAIL: the refusal of \"$form\" does not name that line:"$'\n'"$out"
    exit 1
  fi
done
echo "PASS: a thread started outside ServiceThread is refused"
