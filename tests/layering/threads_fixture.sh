#!/usr/bin/env bash
# threads_fixture.sh CHECK: runs the service-thread check CHECK over a made-up tree. Each way of
# starting a thread or a process outside the guarded primitive (an alias, a split line, a pool,
# a parallel algorithm, a detached thread, fork, clone, system) must be refused in a new file,
# naming the file and line, also after a digit separator or a raw string; a ServiceThread, a
# thread id and the core count must pass.
set -euo pipefail
source "$(dirname "$0")/form_table.sh"
check="$1"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/control"
new="$tree/src/control/loop.cpp"
printf '%s\n' 'void Loop::Start() {' \
  '  thread_ = ServiceThread("keep-alive", [this](std::stop_token stop) { Run(stop); });' \
  '  std::thread::id me = std::this_thread::get_id();' \
  '  size_t cores = std::thread::hardware_concurrency();' \
  '  // std::thread in a comment starts nothing' '  Log("std::thread(x) in a text");' '}' >"$new"
if ! out=$(bash "$check" --root "$tree" 2>&1); then
  echo "FAIL: a service thread, a thread id or the core count was refused:"$'\n'"$out"
  exit 1
fi
# Each form in a file of its own ("line|code"), all checked in one run.
forms=(
  '2|std::jthread worker([] { Run(); })'
  '2|thread_ = std::jthread([this] { Run(); })'
  '2|std::thread t([] { Run(); })'
  '2|std::vector<std::thread> workers'
  '2|auto done = std::async(std::launch::async, Run)'
  '2|pthread_create(&tid, nullptr, &Main, this)'
  '2|std::list<std::jthread> notifiers'
  '2|namespace s = std; s::thread t([] { Run(); })'
  '2|using std::thread; thread t([] { Run(); })'
  '2|std::\n  thread t([] { Run(); })'
  '2|boost::asio::thread_pool pool(4)'
  '2|std::for_each(std::execution::par, v.begin(), v.end(), Run)'
  '2|worker_.detach()'
  '2|pid_t pid = fork()'
  '2|::clone(&Main, stack, SIGCHLD, nullptr)'
  '2|::syscall(SYS_clone3, &args, sizeof args)'
  '2|std::system(command.c_str())'
  '2|FILE* p = ::popen(command.c_str(), "r")'
  "2|int n = 1'000; std::thread t([] { Run(); })"
  '2|auto s = R"(a " b)"; std::thread t([] { Run(); })'
)
write_forms "$tree/src/control" 'void Loop::Start()'
if out=$(bash "$check" --root "$tree" 2>&1); then
  echo "FAIL: the forms in new files passed the check"
  exit 1
fi
if grep -q "^src/control/loop.cpp:" <<<"$out"; then
  echo "FAIL: a service thread, a thread id or the core count was refused:"$'\n'"$out"
  exit 1
fi
expect_forms_refused "$out" src/control
echo "PASS: a thread started outside ServiceThread is refused"
