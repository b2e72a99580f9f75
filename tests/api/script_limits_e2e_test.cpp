// The real binary: the limits of previews that hold what they take. A server pinned to some of
// the machine's CPUs runs previews on half of them; an interrupt or termination signal during a
// preview that would run to its time limit ends the server in time; and previews that each
// match many distinct patterns over varied text leave the server about as large as they found
// it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/end_to_end.h"
#include "support/wait_until.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace script_limits_e2e {

using namespace std::chrono_literals;

constexpr char kPassword[] = "Passw0rdTest";

// One statement of some 35 s of work (the truth of a megabyte of white space, ten thousand
// times): a preview of it runs to the 30 s limit.
std::string SpinBody() {
  std::string script = "set local.s = pad_left(\"\", 1048576, \" \")\nset local.x = coalesce(";
  for (int i = 0; i < 10000; ++i) script += i == 0 ? "not local.s" : ", not local.s";
  script += ")\n";
  return JSONValue({{"eventTypeKey", "player.join"}, {"script", script}, {"tokens", {}}}).dump();
}

std::string QuickBody() {
  return JSONValue({{"eventTypeKey", "player.join"}, {"script", "log(1)"}, {"tokens", {}}}).dump();
}

// A preview asked for on a connection of its own, on a thread of its own, again as long as it
// is refused for want of a slot (a quick preview of the test may hold the slot a moment); the
// last answer is kept. Joined when it goes: the server must have ended first.
class Spinner {
 public:
  Spinner(uint16_t port, const std::string& bearer, std::string body)
      : thread_([this, port, bearer, body = std::move(body)] {
          HttpsClient client(port, TlsClientOptions{.timeout = 60s});
          Result<HttpAnswer> r = client.Do("POST", "/api/events/preview", body, bearer);
          while (r && r->status == 429) r = client.Do("POST", "/api/events/preview", body, bearer);
          if (r) answer_ = *r;
        }) {}
  ~Spinner() { Join(); }
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // After Join: the last answer, none when the request failed.
  const std::optional<HttpAnswer>& answer() const { return answer_; }

 private:
  std::optional<HttpAnswer> answer_;
  std::thread thread_;
};

// However a test ends: the server killed if it still runs, then the spinning preview joined
// (its answer can only come once the server is gone).
struct EndSpinning {
  ServerProcess& process;
  Spinner& spinner;
  ~EndSpinning() {
    if (process.Running()) process.Signal(SIGKILL);
    (void)process.Wait(Scaled(15s));
    spinner.Join();
  }
};

class ScriptLimitsEndToEndTest : public EndToEndTest {
 protected:
  // Until a quick preview is refused for want of a slot: every slot is held.
  bool AwaitSlotsTaken(const std::string& bearer) {
    return WaitUntil(
        [&] {
          auto r = client_->Do("POST", "/api/events/preview", QuickBody(), bearer);
          return r && r->status == 429;
        },
        Scaled(20000ms), 20ms);
  }
};

// The CPUs the calling thread may run on.
std::vector<int> AllowedCPUs() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) out.push_back(cpu);
  }
  return out;
}

// While it exists the calling thread runs on `cpus` only, and so does every process it starts;
// its own CPUs are given back when it goes.
class PinnedThread {
 public:
  explicit PinnedThread(const std::vector<int>& cpus) {
    CPU_ZERO(&before_);
    (void)::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu : cpus) CPU_SET(cpu, &some);
    pinned_ = ::sched_setaffinity(0, sizeof some, &some) == 0;
  }
  ~PinnedThread() { (void)::sched_setaffinity(0, sizeof before_, &before_); }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

  bool pinned() const { return pinned_; }

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

// A server that may use two CPUs runs one preview at a time, wherever it runs: the second is
// refused at once, while the first spins. (Counting the machine's CPUs, it ran half of those.)
TEST_F(ScriptLimitsEndToEndTest, PreviewSlotsAreHalfTheCPUsTheServerMayUse) {
  CreateAccounts(kPassword);
  std::vector<int> cpus = AllowedCPUs();
  ASSERT_FALSE(cpus.empty());
  cpus.resize(std::min<size_t>(cpus.size(), 2));
  ServerProcess* process = nullptr;
  {
    PinnedThread pinned(cpus);
    ASSERT_TRUE(pinned.pinned());
    process = &StartServer();
  }
  const std::string owner = Login("Owner1", kPassword);
  Spinner spinner(port_, owner, SpinBody());
  EndSpinning ending{*process, spinner};

  EXPECT_TRUE(AwaitSlotsTaken(owner)) << "a second preview ran beside the spinning one";
}

// An interrupt or termination signal while a preview spins inside one long statement ends the
// preview at once ("context canceled", answered) and the server within 5 seconds, cleanly.
TEST_F(ScriptLimitsEndToEndTest, AnInterruptDuringALongPreviewEndsTheServerInTime) {
  CreateAccounts(kPassword);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ServerProcess& process = StartServer({"VESK_TEST_PREVIEW_SLOTS=1"}, TestHooksBinaryPath());
    const std::string owner = Login("Owner1", kPassword);
    Spinner spinner(port_, owner, SpinBody());
    EndSpinning ending{process, spinner};
    ASSERT_TRUE(AwaitSlotsTaken(owner));

    const auto signalled = std::chrono::steady_clock::now();
    process.Signal(sig);
    std::optional<int> status = process.Wait(Scaled(5s));
    EXPECT_EQ(status, 0) << process.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, Scaled(5s));
    spinner.Join();
    ASSERT_TRUE(spinner.answer().has_value());
    EXPECT_EQ(spinner.answer()->status, 200) << spinner.answer()->body;
    JSONValue doc = JSON(*spinner.answer());
    EXPECT_EQ(doc["succeeded"], false) << spinner.answer()->body;
    EXPECT_EQ(doc["runtimeError"]["message"], "context canceled") << spinner.answer()->body;
  }
}

// 8,000 characters of "a" and "b" in no order: a pattern's automaton meets a new state at
// almost every byte of it.
std::string VariedChatText() {
  std::mt19937 random(11);
  std::string out;
  for (int i = 0; i < 8000; ++i) out += (random() & 1) ? 'a' : 'b';
  return out;
}

// Rounds of 8 previews at once, each matching 64 distinct patterns over the same chat text,
// 5,120 patterns in all: what the patterns' automata built stays within the cache's bound, and
// the server ends within 100 MB of where it started (each pattern kept some 0.7 MB: 383 MB after
// 512, 3,690 MB after 5,120). Instrumented builds, which do not measure, run one round.
TEST_F(ScriptLimitsEndToEndTest, DistinctPatternsLeaveTheServerAsLargeAsTheyFoundIt) {
  CreateAccounts(kPassword);
  ServerProcess& process = StartServer();
  const std::string owner = Login("Owner1", kPassword);
  const std::string chat = VariedChatText();
  auto body = [&chat](int preview) {
    std::string script;
    for (int i = 0; i < 64; ++i) {
      script += "set local.m" + std::to_string(i) + " = matches($chat_content, \"a[ab]{14}c" +
                std::to_string(preview * 64 + i) + "\")\n";
    }
    return JSONValue({{"eventTypeKey", "player.chat"},
                      {"script", script},
                      {"tokens", {{"$chat_content", chat}}}})
        .dump();
  };
  // One preview first, so that what every server holds after its first preview (the pools,
  // the threads) is part of where it starts.
  auto first = client_->Do("POST", "/api/events/preview", body(1000), owner);
  ASSERT_TRUE(first.has_value() && first->status == 200) << (first ? first->body : "");
  const long start_kib = ProcStatus(process.pid(), "VmRSS");
  ASSERT_GT(start_kib, 0);

  const int rounds = kSanitizerBuild ? 1 : 10;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> clients;
    std::vector<std::string> failures(8);
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        const int preview = round * 8 + c;
        HttpsClient client(port_, TlsClientOptions{.timeout = 60s});
        Result<HttpAnswer> r = client.Do("POST", "/api/events/preview", body(preview), owner);
        while (r && r->status == 429) {
          r = client.Do("POST", "/api/events/preview", body(preview), owner);
        }
        if (!r) {
          failures[c] = r.error().message();
        } else if (r->status != 200 || r->body.find("\"succeeded\":true") == std::string::npos) {
          failures[c] = r->body.substr(0, 500);
        }
      });
    }
    for (std::thread& t : clients) t.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "") << "round " << round;
  }

  const long end_kib = ProcStatus(process.pid(), "VmRSS");
  // Instrumented builds hold shadow memory and freed blocks of their own.
  if (!kSanitizerBuild) {
    EXPECT_LT(end_kib - start_kib, 100 * 1000) << start_kib << " kB, then " << end_kib << " kB";
  }
}

}  // namespace script_limits_e2e
}  // namespace vesk::testing
