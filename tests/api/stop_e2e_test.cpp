// The real binary stopping its game server while the launcher still lingers after the hand-off
// (here until the stop ends it, so that no load can end it first), at delays from 0 to 3 s
// between the server coming up and the stop: gs_stop from a scheduled task run now, and the
// API's forced stop with the game's RCON closed (so both end the process tree). Whenever a stop
// answers success, no game-server process of the install root runs any more and the
// intentional-stop mark is set; the program's process-list cache (1 s) is what a stop must not
// trust. Every process started here ends in the teardown.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "db/account_types.h"
#include "support/end_to_end.h"
#include "support/fake_game_process.h"
#include "support/install_root.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace stop_e2e {

using namespace std::chrono_literals;

constexpr char kPassword[] = "Passw0rdTest";

// The delays between the server coming up and the stop.
const std::chrono::milliseconds kDelays[] = {0ms, 500ms, 1000ms, 2000ms, 3000ms};

class StopEndToEndTest : public InstallRootEndToEndTest {
 protected:
  // The managed record over the install root; the launcher lingers two minutes after starting
  // the server (longer than any case), whose RCON port stays closed.
  void SetUp() override {
    InstallRootEndToEndTest::SetUp();
    PrepareInstallRoot();
    CreateAccountsAndAttach(kPassword);
    ServeSettingsPorts(kPassword);
    std::ofstream(root_.server() + ".fakeconf", std::ios::app) << "rcon=off\n";
    std::ofstream(root_.launcher() + ".fakeconf") << "exit-after-ms=120000\n";
    StartServer();
    bearer_ = Login("Owner1", kPassword);
  }

  JSONValue Runtime() {
    auto snapshot = Do("GET", "/api/server/snapshot", "", bearer_);
    EXPECT_TRUE(snapshot.has_value() && snapshot->status == 200);
    return JSON(snapshot)["runtime"];
  }

  // Starts the game and waits until the server the launcher started serves; its pid (0 when
  // the start failed) and the launcher's.
  std::pair<int, int> StartGame() {
    std::filesystem::remove(PortsFile());
    auto started = Do("POST", "/api/server/runtime/start", "", bearer_);
    EXPECT_TRUE(started.has_value() && started->status == 200)
        << (started ? started->body : started.error().message());
    if (!started || started->status != 200) return {0, 0};
    const int launcher = JSON(started)["runtime"].value("pid", 0);
    root_.Track(launcher);
    const int server = WaitPidIn(PortsFile(), "pid");
    if (server > 0) root_.Track(server);
    return {server, launcher};
  }

  // For each delay: start, wait the delay after the server came up, stop with `stop` (true for
  // an answer of success). A success leaves no game-server process running and the mark set.
  void StopAtEachDelay(const std::function<bool()>& stop) {
    for (std::chrono::milliseconds delay : kDelays) {
      SCOPED_TRACE("stopped " + std::to_string(delay.count()) + " ms after the server came up");
      auto [server, launcher] = StartGame();
      ASSERT_GT(server, 0) << server_log();
      // The delay is the case's variable (how old the program's process list may be), not a
      // wait for a state; the launcher outlives every delay, so load cannot change the case.
      std::this_thread::sleep_for(delay);
      ASSERT_TRUE(ProcAlive(launcher)) << "the launcher no longer lingers";
      const bool ok = stop();
      // Looked at the moment the answer came.
      const bool server_alive = ProcAlive(server);
      const bool launcher_alive = ProcAlive(launcher);
      EXPECT_TRUE(ok);
      if (ok) {
        EXPECT_FALSE(server_alive) << "answered success while the game server runs on";
        EXPECT_FALSE(launcher_alive);
        const JSONValue runtime = Runtime();
        EXPECT_EQ(runtime["status"], "stopped") << runtime.dump();
        EXPECT_EQ(runtime["intentionalStopActive"], true) << runtime.dump();
      }
      // Whatever came of it, the next case starts from nothing running.
      root_.Cleanup();
      ASSERT_TRUE(WaitUntil([&] { return Runtime()["status"] == "stopped"; }, 15s));
    }
  }

  std::string server_log() { return server().Output(); }

  std::string bearer_;
};

TEST_F(StopEndToEndTest, GsStopOfAScheduledTaskNeverAnswersSuccessWhileTheServerRuns) {
  auto created = Do("POST", "/api/scheduler/tasks",
                    R"js({"name":"stop","script":"set global.stopped = coalesce(get()js"
                    R"js(gs_stop(\"test\"), \"errorMessage\"), \"ok\")","enabled":false,)js"
                    R"js("recurrence":{"type":"daily","at":"04:00","timezone":"UTC"}})js",
                    bearer_);
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->status, 201) << created->body;
  const std::string id = JSON(created)["task"]["id"];
  StopAtEachDelay([&] {
    (void)Do("DELETE", "/api/events/globals/stopped", "", bearer_);
    auto run = Do("POST", "/api/scheduler/tasks/" + id + "/run", "", bearer_);
    EXPECT_TRUE(run.has_value() && run->status == 200) << (run ? run->body : "");
    std::string stopped = "<none>";
    const JSONValue globals = JSON(Do("GET", "/api/events/globals", "", bearer_));
    for (const JSONValue& g : globals["globals"]) {
      if (g["name"] == "stopped") stopped = g.value("stringValue", "<not a text>");
    }
    EXPECT_EQ(stopped, "ok") << (run ? run->body : "");
    return stopped == "ok";
  });
}

TEST_F(StopEndToEndTest, AForcedStopNeverAnswersSuccessWhileTheServerRuns) {
  StopAtEachDelay([&] {
    auto stop = Do("POST", "/api/server/runtime/stop", R"({"force":true})", bearer_);
    EXPECT_TRUE(stop.has_value() && stop->status == 200) << (stop ? stop->body : "");
    return stop.has_value() && stop->status == 200;
  });
}

}  // namespace stop_e2e
}  // namespace vesk::testing
