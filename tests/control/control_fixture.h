// A control::Runtime over a real store on a temporary file and a broker whose every message is
// kept, with a real supervisor when the test sets one before Boot. No HTTP anywhere: the tests
// call the server operations the way the scheduler and the script backend do.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "broker/broker.h"
#include "broker/message.h"
#include "control/runtime.h"
#include "db/account_types.h"
#include "db/managed_server_settings.h"
#include "db/store.h"
#include "runtime/supervisor.h"
#include "support/temp_dir.h"

namespace vesk::testing {

class ControlFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    rt_.reset();
    if (unregister_) unregister_();
    if (store_) (void)store_->Close();
  }

  // Opens the store (on `store_clock` when given) and builds the runtime over it, the broker and
  // supervisor_ (when set).
  void Boot(control::RuntimeOptions options = {}, std::shared_ptr<Clock> store_clock = nullptr) {
    db::StoreOptions store_options;
    if (store_clock) store_options.clock = std::move(store_clock);
    auto store = db::Store::Open(dir_.Sub("vesk.db"), std::string(64, 'a'), dir_.Sub("state.json"),
                                 std::move(store_options));
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = *store;
    unregister_ = broker_.Register(
        "pc", "sid",
        [this](const broker::Message& m) -> Status {
          // Every publisher names its message's own type.
          EXPECT_EQ(m.type(), broker::MessageType(m.json())) << m.json();
          std::lock_guard lock(mu_);
          messages_.push_back(m.json());
          return {};
        },
        [] { return Status{}; });
    rt_ = std::make_unique<control::Runtime>(
        control::Services{*store_, broker_, supervisor_, nullptr, nullptr}, std::move(options));
  }

  control::Runtime& Rt() { return *rt_; }

  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  void ClearMessages() {
    std::lock_guard lock(mu_);
    messages_.clear();
  }
  // The "type" of each message, in order.
  std::vector<std::string> MessageTypes() {
    std::vector<std::string> types;
    for (const auto& m : Messages()) {
      auto v = ParseJSON(m);
      types.push_back(v ? (*v)["type"].get<std::string>() : "?");
    }
    return types;
  }

  void ExecSQL(const std::string& sql) {
    auto conn = store_->Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Exec(sql).has_value()) << sql;
  }
  int64_t CountAudit(const std::string& action) {
    auto conn = store_->Acquire();
    EXPECT_TRUE(conn.has_value());
    return conn->QueryInt("SELECT COUNT(*) FROM audit_events WHERE action = ?", {action})
        .value_or(-1);
  }

  db::IntentionalStopState Mark() {
    auto row = db::LoadManagedServerSettingsRow(*store_);
    EXPECT_TRUE(row.has_value());
    return row ? row->intentional_stop : db::IntentionalStopState{};
  }
  void SetMark(const db::IntentionalStopState& state) {
    ASSERT_TRUE(db::SetIntentionalStopState(*store_, state).has_value());
  }

  TempDir dir_;
  std::shared_ptr<db::Store> store_;
  broker::Broker broker_;
  // Handed to the runtime when set before Boot.
  std::shared_ptr<runtime::Supervisor> supervisor_;
  std::unique_ptr<control::Runtime> rt_;
  // Who asks for the operations.
  const db::SessionContext owner_{"", "", {"owner-id", "owner", "owner", "Owner", true}, {}};

 private:
  broker::UnregisterFunc unregister_;
  std::mutex mu_;
  std::vector<std::string> messages_;  // guarded by mu_
};

}  // namespace vesk::testing
