// The server operations' wiring of the outbox consumer: they install the four hooks and start
// it (live updates reach the broker, candidates the dispatch observer, player changes become
// "players.history_updated" and "players.updated"), and Close stops it.
#include "control/quento_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/test_server.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "broker/broker.h"
#include "control/runtime.h"
#include "control/server_views.h"
#include "db/event_definitions.h"
#include "db/managed_server_setup.h"
#include "db/store.h"
#include "eventing/manager.h"
#include "quento/service.h"
#include "runtime/supervisor.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"
#include "support/wait_until.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

// Runs a server inside the test process on a fresh database whose managed setup names an outbox in
// the temporary folder. Files dropped with Put go in through the consumer, and the results are
// gathered at two ends: broker messages by a registered client, event ids by the dispatch
// observer. Both lists are filled and copied under mu_, so a test can poll them while other
// threads append. SetUp saves the setup and registers the client before StartServer, so the
// consumer finds its outbox and no early message is lost.
class QuentoBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = db::Store::Open(dir_.Sub("vesk.db"), std::string(64, 'a'), dir_.Sub("state.json"));
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = *store;
    db::ManagedServerSetupInput in;
    in.install_mode = "install_new";
    in.managed_paths.install_root = dir_.Sub("game");
    in.managed_paths.quento_outbox_path = dir_.Sub("outbox");
    ASSERT_TRUE(db::SaveManagedServer(*store_, db::SessionContext{}, in).has_value());
    broker_ = std::make_shared<broker::Broker>();
    unregister_ = broker_->Register(
        "client", "session",
        [this](const broker::Message& m) -> Status {
          // Every publisher names its message's own type.
          EXPECT_EQ(m.type(), broker::MessageType(m.json())) << m.json();
          std::lock_guard l(mu_);
          messages_.push_back(m.json());
          return {};
        },
        nullptr);
  }
  // The server is closed before the consumer is released and the store closed, as the consumer
  // works on that store. The null checks matter because TearDown also runs when SetUp stopped at a
  // failed assertion.
  void TearDown() override {
    if (server_) server_->Close();
    server_.reset();
    quento_.reset();
    if (store_) (void)store_->Close();
  }

  void StartServer(std::shared_ptr<eventing::Manager> events = nullptr,
                   std::shared_ptr<runtime::Supervisor> supervisor = nullptr) {
    quento::ServiceOptions options;
    // A short interval, so that a dropped file is picked up soon.
    options.poll_interval = 20ms;
    quento_ = std::make_shared<quento::Service>(store_, options);
    TestServerOptions server_options;
    // The hook runs while mu_ is held. An id therefore becomes visible through Dispatched() only
    // after the hook has finished, and a hook that called Dispatched() or MessagesOfType() would
    // lock the same mutex twice.
    server_options.control.on_candidate_dispatched = [this](const eventing::Candidate& c) {
      std::lock_guard l(mu_);
      dispatched_.push_back(c.tokens.at("$event_id"));
      if (on_dispatched_) on_dispatched_();
    };
    server_options.events = std::move(events);
    // The fixture keeps its own pointer, so a test can ask the consumer for its status and wake it
    // even after the server is closed.
    server_options.quento = quento_;
    server_options.supervisor = std::move(supervisor);
    config::Config cfg;
    cfg.RootDir = dir_.path();
    server_ = std::make_unique<TestServer>(cfg, store_, broker_, std::string(64, 'f'),
                                           std::move(server_options));
  }

  // The content is written outside "pending" and then renamed into it, so the consumer cannot pick
  // up a half-written file: "1.json" is first outbox/1.json.tmp and then outbox/pending/1.json.
  void Put(const std::string& name, const std::string& content) {
    dir_.Write("outbox/" + name + ".tmp", content);
    std::filesystem::create_directories(dir_.Sub("outbox/pending"));
    std::filesystem::rename(dir_.Sub("outbox/" + name + ".tmp"),
                            dir_.Sub("outbox/pending/" + name));
  }

  // Returns the messages as their raw text, so callers can compare exact bytes and key order.
  std::vector<std::string> MessagesOfType(const std::string& type) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& m : messages_) {
      auto v = ParseJSON(m);
      if (v && (*v)["type"] == type) out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> Dispatched() {
    std::lock_guard l(mu_);
    return dispatched_;
  }
  // Hides the function of the same name in the namespace, hence the qualified call inside. The
  // limit is 20 seconds before scaling.
  static bool WaitUntil(const std::function<bool()>& done) {
    return testing::WaitUntil(done, Scaled(std::chrono::seconds(20)));
  }

  // Declared first and so destroyed last, after the members that use files in it.
  TempDir dir_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<broker::Broker> broker_;
  broker::UnregisterFunc unregister_;
  std::shared_ptr<quento::Service> quento_;
  std::unique_ptr<TestServer> server_;
  std::mutex mu_;
  std::vector<std::string> messages_;    // guarded by mu_
  std::vector<std::string> dispatched_;  // guarded by mu_
  std::function<void()> on_dispatched_;  // set before the server starts
};

TEST_F(QuentoBridgeTest, NewServerStartsTheConsumerWithItsHooksAndCloseStopsIt) {
  StartServer();
  ASSERT_TRUE(WaitUntil([&] { return quento_->Status().active; }));
  // A managed-setup save wakes this consumer.
  EXPECT_NE(server_->context().options.outbox_wake, nullptr);
  Put("1.json",
      R"({"schemaVersion":1,"eventId":"e-1","sequence":1,"producerSessionId":"ps","eventType":"player.join","eventTimeUtc":"2026-06-20T17:37:01Z","source":"quento","player":{"name":"Ann","playerUid":"765","identityConfidence":"stable"}})");
  // The checks below do not wait any more, so they also require that the dispatch and the history
  // message came before "players.updated".
  ASSERT_TRUE(WaitUntil([&] { return !MessagesOfType("players.updated").empty(); }));

  EXPECT_EQ(Dispatched(), std::vector<std::string>{"e-1"});
  EXPECT_EQ(MessagesOfType("players.updated"),
            std::vector<std::string>{R"({"playersOnline":1,"type":"players.updated"})"});
  auto history = MessagesOfType("players.history_updated");
  ASSERT_EQ(history.size(), 1u);
  auto parsed = ParseJSON(history[0]);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["player"]["playerId"], "765");
  EXPECT_TRUE(history[0].starts_with(R"({"player":{)"));
  EXPECT_FALSE(MessagesOfType("quento.status_changed").empty());

  // An unknown player publishes nothing.
  const size_t before = MessagesOfType("players.history_updated").size();
  // Called directly on the test's thread, with the count taken just before for comparison.
  control::PublishPlayerHistoryUpdated(server_->control(), "nobody");
  EXPECT_EQ(MessagesOfType("players.history_updated").size(), before);

  server_->Close();
  Put("2.json",
      R"({"schemaVersion":1,"eventId":"e-2","sequence":2,"producerSessionId":"ps","eventType":"player.chat","eventTimeUtc":"2026-06-20T17:37:01Z","source":"quento"})");
  quento_->Wake();
  // Ten poll intervals, besides the explicit wake: a consumer still running would have had time to
  // move the file out of "pending".
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(std::filesystem::exists(dir_.Sub("outbox/pending/2.json")));
  EXPECT_EQ(Dispatched(), std::vector<std::string>{"e-1"});
}

TEST_F(QuentoBridgeTest, TheSnapshotCarriesTheConsumersStatusOnlyWhenThereIsOne) {
  StartServer();
  ASSERT_TRUE(WaitUntil([&] { return quento_->Status().active; }));
  auto answer = control::ServerSnapshot(server_->control());
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  JSONWriter w;
  control::WriteServerSnapshotAnswer(w, *answer);
  auto doc = ParseJSON(w.Take());
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(doc->contains("quento"));
  EXPECT_EQ((*doc)["quento"]["active"], true);
  EXPECT_EQ((*doc)["quento"]["pendingPath"], dir_.Sub("outbox/pending"));

  // Default options carry no consumer. This second server shares the store, whose setup still
  // names an outbox, so the missing section comes from the missing consumer and not from the
  // settings.
  TestServer bare(config::Config{}, store_, broker_, "");
  auto without = control::ServerSnapshot(bare.control());
  ASSERT_TRUE(without.has_value()) << without.error().message();
  JSONWriter w2;
  control::WriteServerSnapshotAnswer(w2, *without);
  EXPECT_EQ(w2.Take().find("\"quento\""), std::string::npos);
}

// The event manager takes each candidate (its inline runs end) before the dispatch observer,
// and with a supervisor its scripts see the runtime view's status.
TEST_F(QuentoBridgeTest, TheEventManagerRunsEachCandidateBeforeTheObserver) {
  // The definition must be stored before the cache is refreshed, and both happen before the server
  // starts, so the script is in place when the first event arrives.
  script::InitScriptBuiltins();
  auto events = eventing::NewManager(store_);
  ASSERT_TRUE(events->SyncCatalog().has_value());
  db::EventDefinition d = db::NewUserEventDefinition();
  d.id = "greet";
  d.name = "greet";
  d.enabled = true;
  d.event_type_key = "player.join";
  d.script = "set global.joined = $player.name";
  d.script_version = "NS.v1";
  ASSERT_TRUE(db::CreateEventDefinition(*store_, d).has_value());
  events->RefreshExecutionCacheBestEffort();
  // A marker value: the server started with a supervisor must replace this getter, which shows as
  // "stopped" below and not as this text.
  events->SetRuntimeStateGetter([] { return std::string("from the entry"); });
  std::vector<std::string> seen;  // written on the consumer's thread before Dispatched() shows it
  // Reads the stored status at the moment the observer is called. It can be "success" only if the
  // script's run has already ended and been saved; a failed lookup records its error text, which
  // then shows in the comparison.
  on_dispatched_ = [this, &seen] {
    auto stored = db::GetEventDefinitionByID(*store_, "greet");
    seen.push_back(stored ? stored->last_execution_status : stored.error().message());
  };
  StartServer(events, std::make_shared<runtime::Supervisor>());
  EXPECT_EQ(server_->context().events, events);
  EXPECT_EQ(events->CurrentRuntimeState(), "stopped");
  // After the consumer's first pass: a file waiting before it is cleared as stale.
  ASSERT_TRUE(WaitUntil([&] { return quento_->Status().active; }));
  Put("1.json",
      R"({"schemaVersion":1,"eventId":"e-1","sequence":1,"producerSessionId":"ps","eventType":"player.join","eventTimeUtc":"2026-06-20T17:37:01Z","source":"quento","player":{"name":"Ann","playerUid":"765","identityConfidence":"stable"}})");
  ASSERT_TRUE(WaitUntil([&] { return !Dispatched().empty(); }));
  // Exactly one entry, so the observer was called once for the one file.
  EXPECT_EQ(seen, std::vector<std::string>{"success"});
  server_->Close();
  // The test's own pointer keeps the event manager alive past the server, so its getter can still
  // be asked afterwards.
  server_.reset();
  // Once the server operations are gone, scripts see "unknown".
  EXPECT_EQ(events->CurrentRuntimeState(), "unknown");
}

}  // namespace
}  // namespace vesk::testing
