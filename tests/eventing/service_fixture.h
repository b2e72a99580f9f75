// A real store, the event manager over it with its catalogue synced, and a captured log: the
// fixture of the definitions, functions, preview and scheduled-executor tests.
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
#include "script/script_specs.h"
#include "support/db_store_fixture.h"
#include "support/time_scale.h"

namespace vesk::eventing::testing {

class ServiceTest : public vesk::testing::DbStoreTest {
 protected:
  void SetUp() override {
    DbStoreTest::SetUp();
    InitScriptBuiltins();
    SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
      log_ += "\n";
    });
    manager_ = NewManager(store_);
    ASSERT_TRUE(manager_->SyncCatalog().has_value());
  }
  void TearDown() override {
    manager_->Shutdown();
    EXPECT_TRUE(manager_->WaitForRuns(vesk::testing::Scaled(std::chrono::seconds(10))));
    manager_.reset();
    SetLogSinkForTesting(nullptr);
    DbStoreTest::TearDown();
  }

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
    auto view = manager_->CreateDefinition(in);
    EXPECT_TRUE(view.has_value()) << view.error().message();
    return view ? *view : EventDefinitionView{};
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

  std::shared_ptr<Manager> manager_;
  std::mutex log_mu_;
  std::string log_;
};

}  // namespace vesk::eventing::testing
