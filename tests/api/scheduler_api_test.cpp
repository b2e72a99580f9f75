// The scheduled-task endpoints through the route table, over a scheduler with the fake
// executor ("gs_stop" in a script needs "server.stop", "invalid" makes it invalid).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>

#include "api/api_fixture.h"
#include "db/roles.h"
#include "db/scheduled_tasks.h"
#include "db/users.h"
#include "scheduler/fakes.h"
#include "scheduler/manager.h"

namespace vesk::testing {
// Named for the file: the API tests compile as one unit.
namespace scheduler_api {

constexpr char kPlanner[] = "planner";  // scheduler.view and scheduler.manage only

// Fixture that drives the endpoints with a real manager over fake parts. The task store wrapper,
// the executor and the publisher are built first and handed to the manager, so a test can hold a
// run, set its result or count script checks through executor_ while the requests go through the
// route table. Two callers are signed in: the owner, and a planner whose role lacks "server.stop".
class SchedulerApiTest : public ApiFixture {
 protected:
  // The order matters. The manager has to exist before Start, which takes it in its options, yet
  // the manager itself needs a task store. The wrapper breaks that circle: it is given to the
  // manager empty and gets its inner store once Start is done.
  void SetUp() override {
    tasks_ = std::make_shared<WrappedTaskStore>();
    executor_ = std::make_shared<FakeExecutor>();
    publisher_ = std::make_shared<RecordingPublisher>();
    // Places for manual runs are set, not taken from the CPUs: which of 429 and 409 answers a
    // second run depends on them.
    scheduler_ = std::make_shared<scheduler::Manager>(
        tasks_, publisher_, executor_, scheduler::ManagerOptions{.max_manual_runs = ManualRuns()});
    TestServerOptions options;
    options.scheduler = scheduler_;
    Start(true, {}, options);
    // From here on the manager's task calls can reach the database that the tests query directly,
    // so this has to come before the first request about a task.
    tasks_->SetInner(scheduler::NewStoreTaskStore(store_));
    ASSERT_TRUE(db::CreateRole(*store_, kPlanner, "Planner",
                               {{"scheduler.view", true}, {"scheduler.manage", true}}, owner_)
                    .has_value());
    ASSERT_TRUE(db::CreateUser(*store_, kPlanner, kTestPassword, kPlanner, owner_).has_value());
    owner_token_ = AccessToken("owner");
    planner_token_ = AccessToken(kPlanner);
  }
  // Read in SetUp, not in a constructor, so a derived fixture's override takes effect. With 2
  // places, a second run of a running task still finds one free and gets as far as the conflict
  // check.
  virtual size_t ManualRuns() const { return 2; }
  void TearDown() override {
    // Anything still held in the executor is let go before the scheduler stops, so a test that
    // left Hold on, or failed halfway, leaves no run waiting there.
    executor_->Release();
    scheduler_->Stop();
    ApiFixture::TearDown();
  }

  // Sends a request in the name of the token's owner. An empty token stands for a caller without a
  // session, which the endpoints answer with 401.
  http::Response As(const std::string& token, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return Call(method, path, body, token);
  }
  // Creates a task as the owner; its id.
  std::string Create(const std::string& script, bool enabled = false) {
    // The script is pasted into the JSON as it is, so it must hold no quotes or backslashes. The
    // task is disabled unless the caller asks otherwise.
    auto resp =
        As(owner_token_, "POST", "/api/scheduler/tasks",
           R"({"name":"t","script":")" + script + R"(","enabled":)" + (enabled ? "true" : "false") +
               R"(,"recurrence":{"type":"daily","at":"09:00","timezone":"UTC"}})");
    EXPECT_EQ(resp.status, 201) << resp.body;
    return Parse(resp)["task"].value("id", "");
  }
  // Runs task `id` held in the executor and asks for a second run of it meanwhile: the first
  // run's answer once let go, and the second's.
  std::pair<http::Response, http::Response> RunTwiceAtOnce(const std::string& id) {
    const std::string path = "/api/scheduler/tasks/" + id + "/run";
    // Hold comes before the thread starts, otherwise the first run could finish before the second
    // is asked for and the two would not overlap.
    executor_->Hold();
    http::Response first, second;
    std::thread runner([&] { first = As(owner_token_, "POST", path); });
    // The second request waits until the first run is inside the executor. A failure is noted with
    // EXPECT and the function goes on, because leaving here would destroy a thread that was not
    // joined and end the whole test program. The second answer then stays a default response.
    const bool entered = executor_->AwaitEntered(1);
    EXPECT_TRUE(entered) << "the first run did not start";
    if (entered) second = As(owner_token_, "POST", path);
    // Release has to come before join: the runner's request returns only after its run ends, and
    // that run is held until now.
    executor_->Release();
    runner.join();
    return {first, second};
  }
  int64_t Count(const std::string& sql) {
    auto conn = store_->Acquire();
    EXPECT_TRUE(conn.has_value());
    // A query that fails gives -1, which no COUNT can return, so it cannot pass for an empty
    // table.
    return conn->QueryInt(sql).value_or(-1);
  }
  int64_t Tasks() { return Count("SELECT COUNT(*) FROM scheduled_tasks"); }

  std::shared_ptr<WrappedTaskStore> tasks_;
  std::shared_ptr<FakeExecutor> executor_;
  std::shared_ptr<RecordingPublisher> publisher_;
  std::shared_ptr<scheduler::Manager> scheduler_;
  std::string owner_token_, planner_token_;
};

TEST_F(SchedulerApiTest, CreateListEditDelete) {
  auto empty = As(planner_token_, "GET", "/api/scheduler/tasks");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"tasks\":[]}\n");

  // One body covers several lenient rules: the name is trimmed, the unknown field is ignored, and
  // a timezone that does not exist becomes UTC and is not refused. The task is enabled, so the
  // answer carries a next run time.
  auto created = As(planner_token_, "POST", "/api/scheduler/tasks",
                    R"({"name":"  Morning ","script":"log 1","enabled":true,"unknown":1,
                        "recurrence":{"type":"daily","at":"09:00","timezone":"Nowhere/Zone"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  JSONValue task = Parse(created)["task"];
  const std::string id = task["id"];
  EXPECT_EQ(task["name"], "Morning");
  EXPECT_EQ(task["recurrence"]["timezone"], "UTC");
  EXPECT_TRUE(task.contains("nextRunAt"));

  // The trailing slash after the id is accepted here. The body leaves out "enabled" and has an
  // empty cron expression; the edit still succeeds, and the task then has no next run.
  auto edited = As(planner_token_, "PUT", "/api/scheduler/tasks/" + id + "/",
                   R"({"name":"Evening","script":"log 2","recurrence":{"type":"cron",)"
                   R"("cronExpression":""}})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  task = Parse(edited)["task"];
  EXPECT_EQ(task["name"], "Evening");
  EXPECT_EQ(task["recurrence"]["cronExpression"], "");
  EXPECT_FALSE(task.contains("nextRunAt"));

  auto listed = Parse(As(planner_token_, "GET", "/api/scheduler/tasks"));
  ASSERT_EQ(listed["tasks"].size(), 1u);
  EXPECT_EQ(listed["tasks"][0]["name"], "Evening");

  // Spaces around the id in the path are dropped before the lookup, so this deletes the same task.
  auto deleted = As(planner_token_, "DELETE", "/api/scheduler/tasks/ " + id + " ");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(Tasks(), 0);
  // Deleting twice is not silently accepted: the task is gone, so the second request finds
  // nothing.
  EXPECT_EQ(As(planner_token_, "DELETE", "/api/scheduler/tasks/" + id).status, 404);

  // One create and one update were made, each leaving one audit row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action IN ('scheduler.create', "
                  "'scheduler.update')"),
            2);
  auto conn = store_->Acquire();
  ASSERT_TRUE(conn.has_value());
  auto detail = conn->Query("SELECT detail_json FROM audit_events WHERE action = ?",
                            {std::string("scheduler.delete")});
  ASSERT_TRUE(detail.has_value());
  ASSERT_TRUE(*detail->Step());
  // Compared as text, so the detail must hold the task id and nothing else.
  EXPECT_EQ(detail->Text(0), "{\"taskId\":\"" + id + "\"}");
}

TEST_F(SchedulerApiTest, BadBodiesAndPaths) {
  // A real, disabled task, so that the 404s on its paths come from the method or the path and not
  // from a missing id.
  const std::string id = Create("log 1");
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* answer;  // the whole body, or the code
  };
  // A field of the wrong type, such as a text dayOfMonth, counts as invalid JSON, while a
  // well-formed body with bad values fails validation. Validation does not stop at the first
  // error: the "hourly" case names both the recurrence and the script. Recurrence types are
  // case-sensitive, so "Daily" is refused although "daily" is valid.
  const Case cases[] = {
      {"POST", "/api/scheduler/tasks", "not json", 400, "invalid_json"},
      {"POST", "/api/scheduler/tasks", R"({"recurrence":{"dayOfMonth":"x"}})", 400, "invalid_json"},
      {"POST", "/api/scheduler/tasks", R"({"script":"invalid","recurrence":{"type":"daily"}})", 400,
       R"({"code":"validation_failed","message":"scheduled task validation failed",)"
       R"("fieldErrors":{"script":"unknown function invalid"}})"},
      {"POST", "/api/scheduler/tasks", R"({"script":"invalid","recurrence":{"type":"hourly"}})",
       400,
       R"({"code":"validation_failed","message":"scheduled task validation failed",)"
       R"("fieldErrors":{"recurrence":"recurrence type must be once, daily, weekly, monthly )"
       R"(or cron","script":"unknown function invalid"}})"},
      {"PUT", "/api/scheduler/tasks/" + id, R"({"script":"log 1","recurrence":{"type":"Daily"}})",
       400, "validation_failed"},
      {"PUT", "/api/scheduler/tasks/nobody", R"({"script":"log 1","recurrence":{"type":"once"}})",
       404, R"({"code":"not_found","message":"scheduled task not found"})"},
      {"GET", "/api/scheduler/tasks/" + id, "", 404, "404 page not found"},
      {"DELETE", "/api/scheduler/tasks/", "", 404, "404 page not found"},
      {"DELETE", "/api/scheduler/tasks/a/b", "", 404, "404 page not found"},
      {"GET", "/api/scheduler/tasks/" + id + "/enable", "", 404, "404 page not found"},
      {"PUT", "/api/scheduler/tasks/" + id + "/disable", "", 404, "404 page not found"},
      {"GET", "/api/scheduler/tasks/" + id + "/run", "", 404, "404 page not found"},
      {"POST", "/api/scheduler/tasks/nobody/run", "", 404, "not_found"},
      {"PATCH", "/api/scheduler/tasks", "", 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    auto resp = As(owner_token_, c.method, c.path, c.body);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    const std::string answer = c.answer;
    // Codes contain neither a brace nor a space, which tells the two kinds of answer apart. "404
    // page not found" has spaces and is compared as the whole body with its newline; "not_found"
    // is looked up as the code.
    if (answer.front() == '{' || answer.find(' ') != std::string::npos) {
      EXPECT_EQ(resp.body, answer + "\n");
    } else {
      EXPECT_EQ(Parse(resp)["code"], answer) << resp.body;
    }
  }
  // The one task is that of the first line: no refused create stored anything, no refused run
  // reached the executor, and the requests on the enable path left the task disabled.
  EXPECT_EQ(Tasks(), 1);
  EXPECT_EQ(executor_->Entered(), 0);
  auto stored = db::GetScheduledTask(*store_, id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->enabled);
}

// Under the tasks' paths a request no row serves asks for a session first, then gets the plain
// 404 whatever its caller may do; one a row serves asks for the row's permission.
TEST_F(SchedulerApiTest, UnservedRequestsNeedASessionThenAreNotFound) {
  const std::string nothing = AccessToken(kNoPermissionRole);
  struct Case {
    const char* method;
    const char* path;
    int status;  // for a caller without the scheduler's permissions
  };
  // No task "x" exists, yet the served rows answer 403: the permission is checked before the
  // lookup, so the caller does not learn whether the id exists. A trailing slash matters by
  // method: DELETE on "x/" is served, POST on "x/" is not.
  const Case cases[] = {
      {"PATCH", "/api/scheduler/tasks", 404},       {"GET", "/api/scheduler/tasks/", 404},
      {"GET", "/api/scheduler/tasks/x", 404},       {"POST", "/api/scheduler/tasks/x/", 404},
      {"PUT", "/api/scheduler/tasks/a/b", 404},     {"GET", "/api/scheduler/tasks/x/run", 404},
      {"POST", "/api/scheduler/tasks/x/run/", 404}, {"GET", "/api/scheduler/tasks", 403},
      {"DELETE", "/api/scheduler/tasks/x/", 403},   {"POST", "/api/scheduler/tasks/x/enable", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto anonymous = As("", c.method, c.path);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(Parse(anonymous)["code"], "session_invalid");
    auto resp = As(nothing, c.method, c.path);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (c.status == 404) {
      EXPECT_EQ(resp.body, "404 page not found\n");
    }
    if (c.status == 403) {
      EXPECT_EQ(Parse(resp)["code"], "permission_denied");
    }
  }
}

// Managing tasks is not enough to schedule what a script does: the caller also needs the
// permissions its functions need. The planner lacks the one for "gs_stop".
TEST_F(SchedulerApiTest, ScriptCapabilitiesNeedTheirPermissions) {
  auto refused = As(planner_token_, "POST", "/api/scheduler/tasks",
                    R"({"script":"gs_stop","recurrence":{"type":"daily"}})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            "{\"code\":\"script_capability_forbidden\",\"message\":\"Your operator session is "
            "not allowed to schedule this script capability.\"}\n");
  EXPECT_EQ(Tasks(), 0);

  // The owner schedules it; the planner may disable it, but not enable, edit or run it.
  const std::string id = Create("gs_stop", true);
  auto disabled = As(planner_token_, "POST", "/api/scheduler/tasks/" + id + "/disable");
  EXPECT_EQ(disabled.status, 200) << disabled.body;
  for (const char* action : {"enable", "run"}) {
    auto resp = As(planner_token_, "POST", "/api/scheduler/tasks/" + id + "/" + action);
    EXPECT_EQ(resp.status, 403) << action;
    EXPECT_EQ(Parse(resp)["code"], "script_capability_forbidden");
  }
  EXPECT_EQ(As(planner_token_, "PUT", "/api/scheduler/tasks/" + id,
               R"({"script":"gs_stop log 1","recurrence":{"type":"daily"}})")
                .status,
            403);
  // The refused run was stopped at the permission check, before the executor was entered.
  EXPECT_EQ(executor_->Entered(), 0);

  // The stored script is what is checked: once it is edited to something harmless, enabling it
  // works without the client having seen the edit.
  ASSERT_EQ(As(owner_token_, "PUT", "/api/scheduler/tasks/" + id,
               R"({"script":"log 3","recurrence":{"type":"daily"}})")
                .status,
            200);
  auto enabled = As(planner_token_, "POST", "/api/scheduler/tasks/" + id + "/enable");
  EXPECT_EQ(enabled.status, 200) << enabled.body;
  EXPECT_EQ(Parse(enabled)["task"]["enabled"], true);
  // The four are the owner's create, the planner's disable, the owner's edit and the planner's
  // enable. The refused requests add none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action LIKE 'scheduler.%'"), 4);
}

// A create, an edit, an enable and a run each check the script once.
TEST_F(SchedulerApiTest, EachCallAnalysesTheScriptOnce) {
  const std::string body =
      R"({"name":"t","script":"log 1","recurrence":{"type":"daily","at":"09:00"}})";
  // The counter keeps growing, so each call is measured as the difference from a reading taken
  // just before it.
  int before = executor_->Analyses();
  auto created = As(planner_token_, "POST", "/api/scheduler/tasks", body);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(executor_->Analyses() - before, 1);
  const std::string path = "/api/scheduler/tasks/" + Parse(created)["task"].value("id", "");
  // The three calls act on the same task in this order. The empty payloads are spelled as
  // std::string so that all three tuples have one type, which the list needs.
  for (const auto& [method, suffix, payload] :
       {std::tuple{"PUT", "", body}, std::tuple{"POST", "/enable", std::string()},
        std::tuple{"POST", "/run", std::string()}}) {
    SCOPED_TRACE(std::string(method) + suffix);
    before = executor_->Analyses();
    auto resp = As(planner_token_, method, path + suffix, payload);
    EXPECT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(executor_->Analyses() - before, 1);
  }
}

TEST_F(SchedulerApiTest, RunAnswersAfterTheRun) {
  const std::string id = Create("log 1");
  // The text of the result differs from what is checked below: lastRunResult reads "success" for a
  // run that went well, not "ran fine". Finding it in the answer shows that the request waited for
  // the run to end.
  executor_->SetResult({true, "ran fine"});
  auto ran = As(planner_token_, "POST", "/api/scheduler/tasks/" + id + "/run");
  ASSERT_EQ(ran.status, 200) << ran.body;
  JSONValue task = Parse(ran)["task"];
  EXPECT_EQ(task["lastRunResult"], "success");
  EXPECT_TRUE(task.contains("lastRunAt"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'scheduler.run'"), 1);
}

TEST_F(SchedulerApiTest, RunWhileRunningConflictsAndStoppingRefuses) {
  const std::string id = Create("log 1");
  // The first run takes one of the two places, so the second is refused for being the same task
  // and not for lack of room.
  auto [first, second] = RunTwiceAtOnce(id);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body,
            "{\"code\":\"execution_conflict\",\"message\":\"That scheduled task is already "
            "running.\"}\n");
  EXPECT_EQ(first.status, 200) << first.body;

  // The fixture's teardown calls Stop again, so stopping twice has to work.
  scheduler_->Stop();
  auto stopping = As(owner_token_, "POST", "/api/scheduler/tasks/" + id + "/run");
  EXPECT_EQ(stopping.status, 503);
  EXPECT_EQ(Parse(stopping)["code"], "scheduler_stopping");
}

// With one place for manual runs (a 2-CPU server), the run going on fills it: a second run of the
// same task answers 429 before its claim could answer 409, as the API guide says.
class OnePlaceSchedulerApiTest : public SchedulerApiTest {
 protected:
  size_t ManualRuns() const override { return 1; }
};

TEST_F(OnePlaceSchedulerApiTest, ARunWhileTheOnePlaceIsTakenAnswers429Before409) {
  // The same two requests as in the conflict test; only the number of places differs, 1 and not 2.
  // The refusal also tells the client to try again after one second.
  auto [first, second] = RunTwiceAtOnce(Create("log 1"));
  EXPECT_EQ(second.status, 429) << second.body;
  EXPECT_EQ(Parse(second)["code"], "scheduled_task_run_busy");
  EXPECT_EQ(second.Header("Retry-After"), "1");
  EXPECT_EQ(first.status, 200) << first.body;
}

TEST_F(SchedulerApiTest, RunWhoseClientGoesAwayIsRecordedAsCanceled) {
  const std::string id = Create("log 1");
  // Nothing in this test releases the hold, so it is the cancellation that ends the run.
  executor_->Hold();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The request below blocks this thread until the run is over, so the cancel has to come from
  // another one, and only after the run has entered the executor.
  std::thread client([&, cancel = cancel] {
    ASSERT_TRUE(executor_->AwaitEntered(1));
    cancel();  // the connection closed
  });
  // Built by hand and passed straight to the handler, because the request has to carry the
  // cancelable context, which As offers no way to give.
  http::Request req;
  req.method = "POST";
  req.target = req.path = "/api/scheduler/tasks/" + id + "/run";
  req.headers.emplace_back("Authorization", "Bearer " + owner_token_);
  req.remote_ip = "127.0.0.1";
  req.ctx = ctx;
  auto resp = handler_(req);
  client.join();
  // An interrupted run is still a run that was carried out: the answer is 200, and the
  // interruption shows in the stored result, read here from the database.
  EXPECT_EQ(resp.status, 200) << resp.body;
  auto stored = db::GetScheduledTask(*store_, id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->last_run_result, "interrupted: execution canceled");
}

}  // namespace scheduler_api
}  // namespace vesk::testing
