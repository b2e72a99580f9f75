// The real binary with its scheduler: a run left claimed by an earlier process is recorded as
// interrupted at start-up, and the endpoints answer over HTTPS with the event manager as the
// executor: a script that reads an event token is refused, a run writes its global.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "db/account_types.h"
#include "db/scheduled_tasks.h"
#include "db/script_globals.h"
#include "db/store.h"
#include "support/end_to_end.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPassword[] = "Passw0rdTest";

class SchedulerEndToEndTest : public EndToEndTest {
 protected:
  // The owner "Owner1" and a task whose run an earlier process claimed and never released.
  std::string PrepareStore() {
    std::string id;
    CreateAccounts(kPassword, {}, [&](db::Store& store, const db::SessionContext&) {
      const Time now = Now();
      db::ScheduledTaskUpsertInput in{.name = "cut off",
                                      .script = "set global.ran = 1",
                                      .script_version = "NS.v1",
                                      .enabled = true,
                                      .recurrence_type = "daily",
                                      .recurrence_at = "08:00",
                                      .recurrence_timezone = "UTC",
                                      .next_run_at = now - 1h};
      auto task = db::CreateScheduledTask(store, in, now);
      ASSERT_TRUE(task.has_value());
      auto claim = db::ClaimScheduledTaskRun(store, task->id, task->next_run_at, now, false,
                                             task->script, task->script_version);
      ASSERT_TRUE(claim.has_value() && claim->claimed);
      id = task->id;
    });
    return id;
  }
};

TEST_F(SchedulerEndToEndTest, ClaimedRunIsRecoveredAndTheEventManagerRunsScripts) {
  const std::string id = PrepareStore();
  ASSERT_FALSE(id.empty());
  StartServer();
  const std::string bearer = Login("Owner1", kPassword);

  JSONValue listed = JSON(Do("GET", "/api/scheduler/tasks", "", bearer));
  ASSERT_EQ(listed["tasks"].size(), 1u);
  EXPECT_EQ(listed["tasks"][0]["id"], id);
  EXPECT_EQ(listed["tasks"][0]["lastRunResult"], "interrupted: server restarted during execution");
  EXPECT_TRUE(listed["tasks"][0].contains("nextRunAt"));

  auto created = Do("POST", "/api/scheduler/tasks",
                    R"js({"name":"x","script":"log($player.name)","recurrence":{"type":"daily",)js"
                    R"js("at":"09:00","timezone":"UTC"}})js",
                    bearer);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->status, 400);
  EXPECT_EQ(JSON(created)["code"], "validation_failed");

  auto run = Do("POST", "/api/scheduler/tasks/" + id + "/run", "", bearer);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, 200);
  EXPECT_EQ(JSON(run)["task"]["lastRunResult"], "success");

  auto disabled = Do("POST", "/api/scheduler/tasks/" + id + "/disable", "", bearer);
  ASSERT_TRUE(disabled.has_value());
  EXPECT_EQ(disabled->status, 200);
  EXPECT_EQ(JSON(disabled)["task"]["enabled"], false);
  StopServer(server());

  // The run's global carries no definition.
  auto store = db::Store::Open(home_.Sub("VESK/server/vesk.db"), std::string(64, '0'),
                               home_.Sub("VESK/server/state.json"));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto globals = db::ListEventScriptGlobals(**store);
  ASSERT_TRUE(globals.has_value());
  ASSERT_EQ(globals->size(), 1u);
  EXPECT_EQ((*globals)[0].name, "ran");
  EXPECT_FALSE((*globals)[0].updated_by_event_definition_id.has_value());
  EXPECT_TRUE((*store)->Close().has_value());
}

}  // namespace
}  // namespace vesk::testing
