// A real store, the event manager over it with its catalogue synced, and a captured log: the
// fixture of the event system's tests. ManagerStoreTest leaves making the manager to the test
// (the manager and catalogue tests); ServiceTest makes it first (the definitions, functions,
// preview and scheduled-executor tests).
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/log.h"
#include "db/event_definitions.h"
#include "db/script_functions.h"
#include "db/script_globals.h"
#include "db/store.h"
#include "eventing/manager.h"
#include "script/specs.h"
#include "support/db_store_fixture.h"
#include "support/time_scale.h"

namespace vesk::eventing::testing {

class ManagerStoreTest : public vesk::testing::DbStoreTest {
 protected:
  void SetUp() override {
    DbStoreTest::SetUp();
    script::InitScriptBuiltins();
    SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
  }
  // Shuts the manager down, if the test made one, and waits for its runs.
  void TearDown() override {
    if (manager_) {
      manager_->Shutdown();
      EXPECT_TRUE(manager_->WaitForRuns(vesk::testing::Scaled(std::chrono::seconds(10))));
    }
    manager_.reset();
    SetLogSinkForTesting(nullptr);
    DbStoreTest::TearDown();
  }

  // The manager over the store with `options`, its catalogue synced.
  Manager& Make(ManagerOptions options = {}) {
    manager_ = NewManager(store_, std::move(options));
    EXPECT_TRUE(manager_->SyncCatalog().has_value());
    return *manager_;
  }

  // Every line logged since the set-up, each ending in a newline.
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  void Exec(const std::string& sql) {
    auto conn = store_->Acquire();
    ASSERT_TRUE(conn.has_value());
    auto st = conn->Exec(sql);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  std::shared_ptr<Manager> manager_;
  std::mutex log_mu_;
  std::string log_;  // guarded by log_mu_
};

class ServiceTest : public ManagerStoreTest {
 protected:
  void SetUp() override {
    ManagerStoreTest::SetUp();
    manager_ = NewManager(store_);
    ASSERT_TRUE(manager_->SyncCatalog().has_value());
  }

  EventDefinitionInput Input(std::string name, std::string key, std::string script,
                             bool enabled = true) {
    EventDefinitionInput in;
    in.name = std::move(name);
    in.event_type_key = std::move(key);
    in.script = std::move(script);
    in.enabled = enabled;
    in.script_version = "NS.v1";
    return in;
  }

  // A created definition's view; fails the test on an error.
  EventDefinitionView Create(const EventDefinitionInput& in) {
    auto view = manager_->CreateDefinition(in, AllGranted());
    EXPECT_TRUE(view.has_value()) << view.error().message();
    return view ? *view : EventDefinitionView{};
  }

  // An update of `id` based on `base_revision`, by a caller who holds every permission.
  Result<EventDefinitionView> Update(const std::string& id, int64_t base_revision,
                                     bool allow_managed_override, EventDefinitionInput in) {
    in.base_revision = base_revision;
    return manager_->UpdateDefinition(id, in, allow_managed_override, AllGranted());
  }

  static script::PermissionGrants AllGranted() {
    return [](std::string_view) { return true; };
  }

  db::EventDefinition Stored(const std::string& id) {
    auto d = db::GetEventDefinitionByID(*store_, id);
    EXPECT_TRUE(d.has_value());
    return d ? *d : db::EventDefinition{};
  }

  ScriptFunctionView CreateFunction(const std::string& script, bool enabled = true) {
    ScriptFunctionInput in;
    in.enabled = enabled;
    in.script = script;
    ScriptFunctionResult r = manager_->CreateScriptFunction(in);
    EXPECT_TRUE(r.status.has_value()) << r.status.error().message();
    return r.view;
  }
};

}  // namespace vesk::eventing::testing
