// The real binary with its scheduler: a run left claimed by an earlier process is recorded as
// interrupted at start-up, and the endpoints answer over HTTPS with the event manager as the
// executor: a script that reads an event token is refused, a run writes its global, a script
// that stops the game is refused to a role that may not stop it, a due cron task runs once a
// task change wakes the loop (seen on /ws/events) and an unknown time zone is stored as "UTC".
//
// The program has no clock a test can move: a task is made due by storing it, before the
// program starts, with its next run a minute in the past, as if that minute had passed while
// the program ran.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "db/account_types.h"
#include "db/roles.h"
#include "db/scheduled_tasks.h"
#include "db/script_globals.h"
#include "db/store.h"
#include "db/users.h"
#include "support/end_to_end.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace scheduler_e2e {

using namespace std::chrono_literals;

constexpr char kPassword[] = "Passw0rdTest";

class SchedulerEndToEndTest : public EndToEndTest {
 protected:
  // The globals the scheduled runs stored, read once the program has ended; each must carry no
  // event definition.
  std::vector<std::string> StoredGlobals() {
    auto store = db::Store::Open(home_.Sub("VESK/server/vesk.db"), std::string(64, '0'),
                                 home_.Sub("VESK/server/state.json"));
    EXPECT_TRUE(store.has_value()) << store.error().message();
    if (!store) return {};
    auto globals = db::ListEventScriptGlobals(**store);
    EXPECT_TRUE(globals.has_value());
    std::vector<std::string> names;
    for (const auto& g : globals.value_or(std::vector<db::EventScriptGlobalValue>{})) {
      EXPECT_FALSE(g.updated_by_event_definition_id.has_value()) << g.name;
      names.push_back(g.name);
    }
    EXPECT_TRUE((*store)->Close().has_value());
    return names;
  }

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
  EXPECT_EQ(StoredGlobals(), std::vector<std::string>{"ran"});
}

// The custom role may manage tasks but not stop the server: a script that stops the game is
// refused to it wherever it would be scheduled or run, while disabling (which runs nothing)
// works. The owner may schedule the same script.
TEST_F(SchedulerEndToEndTest, AScriptThatStopsTheServerIsRefusedToARoleThatMayNotStopIt) {
  CreateAccounts(kPassword, {}, [](db::Store& store, const db::SessionContext& owner) {
    ASSERT_TRUE(db::CreateRole(store, "planner", "Planner",
                               {{"scheduler.view", true}, {"scheduler.manage", true}}, owner)
                    .has_value());
    ASSERT_TRUE(db::CreateUser(store, "planner1", kPassword, "planner", owner).has_value());
  });
  StartServer();
  const std::string owner = Login("Owner1", kPassword);
  const std::string planner = Login("planner1", kPassword);
  const std::string body =
      R"js({"name":"nightly stop","script":"gs_stop(\"Nightly maintenance\")","enabled":true,)js"
      R"js("recurrence":{"type":"daily","at":"04:00","timezone":"UTC"}})js";

  auto created = Do("POST", "/api/scheduler/tasks", body, owner);
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->status, 201) << created->body;
  const std::string id = JSON(created)["task"]["id"];

  auto refused = [&](const std::string& what, const Result<HttpAnswer>& answer) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 403) << answer->body;
    EXPECT_EQ(JSON(answer)["code"], "script_capability_forbidden");
  };
  refused("create", Do("POST", "/api/scheduler/tasks", body, planner));
  refused("run", Do("POST", "/api/scheduler/tasks/" + id + "/run", "", planner));
  auto disabled = Do("POST", "/api/scheduler/tasks/" + id + "/disable", "", planner);
  ASSERT_TRUE(disabled.has_value());
  EXPECT_EQ(disabled->status, 200) << disabled->body;
  EXPECT_EQ(JSON(disabled)["task"]["enabled"], false);
  refused("enable", Do("POST", "/api/scheduler/tasks/" + id + "/enable", "", planner));

  // Only the owner's task, disabled and never run.
  JSONValue listed = JSON(Do("GET", "/api/scheduler/tasks", "", planner));
  ASSERT_EQ(listed["tasks"].size(), 1u);
  EXPECT_EQ(listed["tasks"][0]["id"], id);
  EXPECT_EQ(listed["tasks"][0]["enabled"], false);
  EXPECT_FALSE(listed["tasks"][0].contains("lastRunAt"));
  EXPECT_EQ(listed["tasks"][0]["lastRunResult"], "");
}

// A cron task whose minute has passed runs as soon as a change of another task wakes the loop
// (long before the loop's 30-second tick): the push channel shows its outcome, then the task
// as stored after the run. The change is a task created through the API with a time zone the
// system does not know, stored as "UTC".
TEST_F(SchedulerEndToEndTest, ADueCronTaskRunsOnceATaskChangeWakesTheLoop) {
  std::string cron_id;
  Time due;
  CreateAccounts(kPassword, {}, [&](db::Store& store, const db::SessionContext&) {
    const Time now = Now();
    due = std::chrono::floor<std::chrono::minutes>(now) - std::chrono::minutes(1);
    db::ScheduledTaskUpsertInput in{.name = "every minute",
                                    .script = "set global.minutely = 1",
                                    .script_version = "NS.v1",
                                    .enabled = true,
                                    .recurrence_type = "cron",
                                    .recurrence_cron_expression = "* * * * *",
                                    .recurrence_timezone = "UTC",
                                    .next_run_at = due};
    auto task = db::CreateScheduledTask(store, in, now);
    ASSERT_TRUE(task.has_value());
    cron_id = task->id;
  });
  ASSERT_FALSE(cron_id.empty());
  StartServer();
  const std::string owner = Login("Owner1", kPassword);
  auto watch = Watch(owner);

  auto created = Do("POST", "/api/scheduler/tasks",
                    R"js({"name":"zoned","script":"log(\"hello\")","recurrence":)js"
                    R"js({"type":"daily","at":"09:00","timezone":"Nowhere/Zone"}})js",
                    owner);
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->status, 201) << created->body;
  const std::string zoned_id = JSON(created)["task"]["id"];
  EXPECT_EQ(JSON(created)["task"]["recurrence"]["timezone"], "UTC");

  // Read until the cron task's change after its run.
  ASSERT_TRUE(watch->ReadUntil([&](const JSONValue& m) {
    return m["type"] == "scheduler.task_changed" && m["payload"]["taskId"] == cron_id;
  }));
  std::vector<JSONValue> executed;
  std::vector<std::string> order;
  JSONValue changed;
  for (const JSONValue& m : watch->Take("sched")) {
    const JSONValue& payload = m["payload"];
    if (m["type"] == "scheduled_task_executed") executed.push_back(payload);
    if (payload["taskId"] != cron_id) continue;
    order.push_back(m["type"].get<std::string>());
    changed = payload;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"scheduled_task_executed", "scheduler.task_changed"}));
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0]["taskId"], cron_id);
  EXPECT_EQ(executed[0]["success"], true);
  EXPECT_EQ(executed[0]["persisted"], true);
  EXPECT_EQ(executed[0]["manuallyTriggered"], false);
  EXPECT_EQ(changed["changeType"], "updated");
  EXPECT_EQ(changed["task"]["lastRunResult"], "success");

  // Stored: the run's outcome and a later minute; the zone as "UTC".
  JSONValue listed = JSON(Do("GET", "/api/scheduler/tasks", "", owner));
  ASSERT_EQ(listed["tasks"].size(), 2u);
  for (const JSONValue& task : listed["tasks"]) {
    if (task["id"] == cron_id) {
      EXPECT_EQ(task["lastRunResult"], "success");
      auto next = ParseRFC3339(task.value("nextRunAt", ""));
      ASSERT_TRUE(next.has_value()) << task.dump();
      EXPECT_GT(*next, due);
      EXPECT_EQ(*next, std::chrono::floor<std::chrono::minutes>(*next));
    } else {
      EXPECT_EQ(task["id"], zoned_id);
      EXPECT_EQ(task["recurrence"]["timezone"], "UTC");
      EXPECT_FALSE(task.contains("lastRunAt"));
    }
  }
  StopServer(server());
  EXPECT_EQ(StoredGlobals(), std::vector<std::string>{"minutely"});
}

}  // namespace scheduler_e2e
}  // namespace vesk::testing
