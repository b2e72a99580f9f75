// Scheduled-task records and the run lease: stored forms, guarded writes, the text-ordered
// due list, and claims racing on real threads.
#include "db/scheduled_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <regex>
#include <thread>

#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Input stores this script and Claim passes it by default, so the two match unless a test changes
// one. The quotes inside it are part of the comparison.
constexpr const char* kScript = "say \"tick\"";

// Fixture for the scheduled-task tests. Its helpers write and read through the store with the time
// taken from the fixture's clock, and look at the stored columns by raw SQL where the lease does
// not show in ScheduledTask.
class ScheduledTasksTest : public testing::DbStoreTest {
 protected:
  // Fills in a valid daily task that a test then changes field by field. Days of the week, day of
  // the month and cron expression are left unset.
  ScheduledTaskUpsertInput Input(const std::string& name, std::optional<Time> next_run) {
    ScheduledTaskUpsertInput in;
    in.name = name;
    in.description = "about " + name;
    in.script = kScript;
    in.script_version = "NS.v1";
    in.enabled = true;
    in.recurrence_type = "daily";
    in.recurrence_at = "08:05";
    in.recurrence_timezone = "Europe/Berlin";
    in.next_run_at = next_run;
    return in;
  }
  // A failure is recorded and an empty task returned, so the calling test runs on to its own
  // checks.
  ScheduledTask Create(const ScheduledTaskUpsertInput& in) {
    auto t = CreateScheduledTask(*store_, in, clock_->Now());
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return t ? *t : ScheduledTask{};
  }
  ScheduledTask Get(const std::string& id) {
    auto t = GetScheduledTask(*store_, id);
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return t ? *t : ScheduledTask{};
  }
  // A refused claim is no error: the call succeeds with claimed set to false, and the test has to
  // look at that. The defaults match what Input stores, so a plain call can be refused only for
  // the expected time or the state of the task.
  ScheduledTaskClaim Claim(const std::string& id, std::optional<Time> expected, bool force = false,
                           const std::string& script = kScript,
                           const std::string& version = "NS.v1") {
    auto c = ClaimScheduledTaskRun(*store_, id, expected, clock_->Now(), force, script, version);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : ScheduledTaskClaim{};
  }
  // Names in the order of the due list; tests sort them where two tasks have the same next run.
  std::vector<std::string> DueNames(Time now) {
    auto due = ListEnabledScheduledTasksDue(*store_, now);
    EXPECT_TRUE(due.has_value()) << due.error().message();
    std::vector<std::string> names;
    if (due) {
      for (const auto& t : *due) names.push_back(t.name);
    }
    return names;
  }
  // Every column of the row, to show that a refused write changed nothing.
  std::string Row(const std::string& id) {
    auto conn = store_->Acquire();
    EXPECT_TRUE(conn.has_value());
    auto st = conn->Query("SELECT * FROM scheduled_tasks WHERE id = ?", {id});
    EXPECT_TRUE(st.has_value());
    std::string out;
    // An unknown id has no row to step to and gives an empty string, so comparing before and after
    // works for missing tasks as well.
    if (st && *st->Step()) {
      for (int i = 0; i < st->ColumnCount(); ++i) {
        // NULL is written out as "<null>", so a change between NULL and an empty text shows up.
        out += (st->IsNull(i) ? "<null>" : st->Text(i)) + "|";
      }
    }
    return out;
  }
  // The column name is joined into the statement because a placeholder can stand for a value but
  // not for a name.
  std::string Column(const std::string& id, const std::string& column) {
    return QueryText("SELECT " + column + " FROM scheduled_tasks WHERE id = ?", {id});
  }
};

TEST_F(ScheduledTasksTest, CreateStoresTheGivenFieldsAndAnIdleLease) {
  // The clock starts at 08:05:09, so the next run is at 08:05:10.5. The stored text below ends in
  // ".5Z": the fraction has no trailing zeros.
  ScheduledTaskUpsertInput in = Input("Backup", clock_->Now() + milliseconds(1500));
  // A weekly task that also has a day of the month and a cron expression: the store keeps all
  // given fields and does not drop those that belong to another recurrence.
  in.recurrence_type = "weekly";
  in.recurrence_days_of_week = std::vector<int>{1, 3};
  in.recurrence_day_of_month = 12;
  in.recurrence_cron_expression = "*/5 * * * *";
  ScheduledTask t = Create(in);

  // The id has the form of a random UUID: 4 as the version digit, one of 8, 9, a or b as the
  // variant, and lower-case hex digits.
  EXPECT_TRUE(std::regex_match(
      t.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << t.id;
  EXPECT_EQ(Column(t.id, "recurrence_days_of_week"), "[1,3]");
  EXPECT_EQ(Column(t.id, "enabled"), "1");
  EXPECT_EQ(Column(t.id, "next_run_at"), "2026-03-01T08:05:10.5Z");
  EXPECT_EQ(Column(t.id, "last_run_at"), "<null>");
  // The result of a task that never ran is an empty text, whereas its run time above is NULL.
  EXPECT_EQ(Column(t.id, "last_run_result"), "");
  EXPECT_EQ(Column(t.id, "execution_state"), "idle");
  EXPECT_EQ(Column(t.id, "execution_token"), "");
  EXPECT_EQ(Column(t.id, "execution_claimed_at"), "<null>");
  EXPECT_EQ(Column(t.id, "created_at"), "2026-03-01T08:05:09Z");
  EXPECT_EQ(Column(t.id, "updated_at"), "2026-03-01T08:05:09Z");

  EXPECT_EQ(t.name, "Backup");
  EXPECT_EQ(t.recurrence_days_of_week, (std::vector<int>{1, 3}));
  EXPECT_EQ(t.recurrence_day_of_month, std::optional<int64_t>(12));
  EXPECT_EQ(t.recurrence_cron_expression, std::optional<std::string>("*/5 * * * *"));
  EXPECT_EQ(t.recurrence_timezone, "Europe/Berlin");
  // The next run comes back from its text with the half second intact.
  EXPECT_EQ(t.next_run_at, in.next_run_at);
  EXPECT_FALSE(t.last_run_at.has_value());
  EXPECT_EQ(t.created_at, clock_->Now());

  // No days, no day of month, no cron expression, no next run, disabled.
  ScheduledTaskUpsertInput bare = Input("bare", std::nullopt);
  bare.enabled = false;
  ScheduledTask b = Create(bare);
  // Unset days are stored as the JSON text "null", not as an SQL NULL like the other absent fields
  // here.
  EXPECT_EQ(Column(b.id, "recurrence_days_of_week"), "null");
  EXPECT_EQ(Column(b.id, "recurrence_day_of_month"), "<null>");
  EXPECT_EQ(Column(b.id, "recurrence_cron_expression"), "<null>");
  EXPECT_EQ(Column(b.id, "next_run_at"), "<null>");
  EXPECT_EQ(Column(b.id, "enabled"), "0");
  EXPECT_TRUE(b.recurrence_days_of_week.empty());
  EXPECT_FALSE(b.recurrence_day_of_month.has_value());
  EXPECT_FALSE(b.next_run_at.has_value());
  EXPECT_FALSE(b.enabled);

  auto bad_type = Input("bad", std::nullopt);
  bad_type.recurrence_type = "hourly";
  auto refused = CreateScheduledTask(*store_, bad_type, clock_->Now());
  ASSERT_FALSE(refused.has_value());
  // The allowed recurrence types are enforced by the table itself, so the engine's own message
  // comes through.
  EXPECT_NE(refused.error().message().find("CHECK constraint failed"), std::string::npos)
      << refused.error().message();
  // The two rows are "Backup" and "bare"; the refused task left none.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM scheduled_tasks"), 2);
}

TEST_F(ScheduledTasksTest, ReadingToleratesOddStoredValues) {
  ScheduledTask t = Create(Input("t", clock_->Now()));
  struct Case {
    const char* days;
    std::vector<int> want;
  };
  // Text that is broken or no array reads as no days at all. Within an array, an element that is
  // no whole number becomes 0 and keeps its place: [1,"x",2.5,null,3] gives 1, 0, 0, 0, 3.
  for (const Case& c : {Case{"[0,6]", {0, 6}}, Case{"null", {}}, Case{"[1,", {}},
                        Case{"{\"a\":1}", {}}, Case{"[1,\"x\",2.5,null,3]", {1, 0, 0, 0, 3}}}) {
    Exec("UPDATE scheduled_tasks SET recurrence_days_of_week = ?", {c.days});
    EXPECT_EQ(Get(t.id).recurrence_days_of_week, c.want) << c.days;
  }
  Exec(
      "UPDATE scheduled_tasks SET enabled = 2, next_run_at = 'soon', last_run_at = "
      "'2026-03-01T10:05:09+02:00', created_at = 'long ago'");
  ScheduledTask got = Get(t.id);
  // A stored 2 reads as disabled, although SQL would take it as true.
  EXPECT_FALSE(got.enabled);
  // An unreadable time becomes the zero time and not an absent one, so the task still has a next
  // run.
  EXPECT_EQ(got.next_run_at, std::optional<Time>(kZeroTime));
  // The offset is taken into account: 10:05:09 at +02:00 is 08:05:09Z, the fixture's start time.
  EXPECT_EQ(got.last_run_at, std::optional<Time>(testing::DbTestStart()));
  EXPECT_EQ(got.created_at, kZeroTime);

  // Ids are compared exactly; a leading space is enough to miss the row.
  auto missing = GetScheduledTask(*store_, " " + t.id);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsError(missing.error(), kNotFound));
}

TEST_F(ScheduledTasksTest, ListOrdersNamesIgnoringLetterCase) {
  // Created in neither of the possible orders. A case-sensitive sort would put "Bravo" first.
  Create(Input("charlie", std::nullopt));
  Create(Input("Bravo", std::nullopt));
  Create(Input("alpha", std::nullopt));
  auto list = ListScheduledTasks(*store_);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const auto& t : *list) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Bravo", "charlie"}));
}

TEST_F(ScheduledTasksTest, UpdateAndDelete) {
  ScheduledTask t = Create(Input("t", clock_->Now()));
  // The claim comes first, so that the edit below meets a task whose lease is held.
  ScheduledTaskClaim claim = Claim(t.id, clock_->Now());
  ASSERT_TRUE(claim.claimed);
  // Lets the edit happen at another time than the creation, so that created_at and updated_at can
  // be told apart.
  clock_->Advance(seconds(3));

  // An edit while a run holds the lease leaves the lease, the last run and the creation time.
  ScheduledTaskUpsertInput in = Input("renamed", clock_->Now() + seconds(60));
  // A list that is set but empty is stored as "[]", while one that is unset is stored as "null".
  in.recurrence_days_of_week = std::vector<int>{};
  auto updated = UpdateScheduledTask(*store_, t.id, in, clock_->Now());
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ(updated->name, "renamed");
  EXPECT_EQ(updated->next_run_at, clock_->Now() + seconds(60));
  EXPECT_EQ(updated->created_at, testing::DbTestStart());
  EXPECT_EQ(updated->updated_at, clock_->Now());
  EXPECT_EQ(Column(t.id, "recurrence_days_of_week"), "[]");
  EXPECT_EQ(Column(t.id, "execution_state"), "claimed");
  // The token has to survive the edit, or the run in progress could not release its lease
  // afterwards.
  EXPECT_EQ(Column(t.id, "execution_token"), claim.token);

  auto missing = UpdateScheduledTask(*store_, "nope", in, clock_->Now());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsError(missing.error(), kNotFound));

  // The task is still claimed at this point; a held lease does not stop the deletion.
  ASSERT_TRUE(DeleteScheduledTask(*store_, t.id).has_value());
  auto again = DeleteScheduledTask(*store_, t.id);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsError(again.error(), kNotFound));
  // The deleted task's run can no longer release its lease.
  auto result = UpdateScheduledTaskRunResult(*store_, t.id, claim.token, clock_->Now(), "ok",
                                             std::nullopt, clock_->Now());
  ASSERT_FALSE(result.has_value());
  // Writing a run result finds its row by the token, so a deleted task gives the same conflict as
  // a wrong token, not kNotFound.
  EXPECT_TRUE(IsError(result.error(), kRevisionConflict));
}

TEST_F(ScheduledTasksTest, EnableWithAndWithoutTheScriptMatch) {
  ScheduledTask t = Create(Input("t", std::nullopt));
  struct Case {
    const char* id;  // "task" for the created task
    const char* script;
    // True makes the write depend on the stored script and version being the ones passed in.
    bool require;
    const ErrorKind* want;  // nullptr: success
  };
  // With the match required, a missing task cannot be told from an edited one and both give a
  // conflict. Without it the script is ignored, and a missing task is reported as not found.
  const Case cases[] = {
      {"task", "say \"tock\"", true, &kRevisionConflict},  // one character differs
      {"task", "say \"tock\"", false, nullptr},           {"task", kScript, true, nullptr},
      {"missing", kScript, true, &kRevisionConflict},     {"missing", kScript, false, &kNotFound},
  };
  for (const Case& c : cases) {
    // The real id is made at run time, so the table uses the word "task" in its place.
    const std::string id = std::string(c.id) == "task" ? t.id : c.id;
    const std::string before = Row(t.id);
    // Moves the time on for each case, so that a refused write that still touched updated_at would
    // show in the row comparison.
    clock_->Advance(seconds(1));
    auto st = UpdateScheduledTaskEnabled(*store_, id, false, clock_->Now() + seconds(5),
                                         clock_->Now(), c.script, "NS.v1", c.require);
    if (c.want == nullptr) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(Column(t.id, "enabled"), "0");
      EXPECT_EQ(Column(t.id, "next_run_at"), ToTS(clock_->Now() + seconds(5)));
      EXPECT_EQ(Column(t.id, "updated_at"), ToTS(clock_->Now()));
      // Switches the task on again for the next case, and also shows that an absent next run
      // clears the stored one.
      ASSERT_TRUE(UpdateScheduledTaskEnabled(*store_, t.id, true, std::nullopt, clock_->Now(), "",
                                             "", false)
                      .has_value());
      EXPECT_EQ(Column(t.id, "next_run_at"), "<null>");
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(IsError(st.error(), *c.want)) << st.error().message();
      EXPECT_EQ(Row(t.id), before);
    }
  }
}

TEST_F(ScheduledTasksTest, DueListComparesTimeTexts) {
  const Time whole = testing::DbTestStart() + seconds(1);  // 08:05:10Z
  const Time frac = whole + milliseconds(500);             // 08:05:10.5Z
  ScheduledTask a = Create(Input("a-whole", whole));
  ScheduledTask b = Create(Input("b-whole", whole));
  ScheduledTask c = Create(Input("c-frac", frac));
  // Two tasks that no case may list: this one is due but disabled, and "never" is enabled but has
  // no next run.
  ScheduledTaskUpsertInput off = Input("off", whole);
  off.enabled = false;
  Create(off);
  Create(Input("never", std::nullopt));

  struct Case {
    Time now;
    std::vector<std::string> want;
  };
  // Byte order explains the whole table: '.' and the digits sort before 'Z'. At 250 ms the present
  // is "...:10.25Z", still before "...:10.5Z"; at 750 ms it is "...:10.75Z", which is after it.
  const Case cases[] = {
      {whole - milliseconds(100), {}},
      // "...:10.5Z" sorts before "...:10Z", so the fraction is due at its whole second.
      {whole, {"a-whole", "b-whole", "c-frac"}},
      // Within the second, "...:10Z" sorts after every "...:10.<digits>Z": the whole-second
      // runs are not yet due; the fractions compare digit by digit.
      {whole + milliseconds(250), {}},
      {whole + milliseconds(750), {"c-frac"}},
      {whole + seconds(1), {"a-whole", "b-whole", "c-frac"}},
  };
  for (const Case& k : cases) {
    std::vector<std::string> got = DueNames(k.now);
    std::sort(got.begin(), got.end());  // a and b share one next run text
    EXPECT_EQ(got, k.want) << ToTS(k.now);
  }
  // Ordered by the next run text: the fraction first.
  EXPECT_EQ(DueNames(whole + seconds(1)).front(), "c-frac");

  // A claimed task is not listed, even though enabled and due.
  ASSERT_TRUE(Claim(a.id, whole).claimed);
  // Three tasks were due, and the claimed one is gone, which leaves b-whole and c-frac.
  EXPECT_EQ(DueNames(whole + seconds(1)).size(), 2u);
  (void)b;
  (void)c;
}

TEST_F(ScheduledTasksTest, ClaimConditions) {
  // The fraction makes the exact comparison of the expected run matter: the first refused case is
  // off by one millisecond.
  const Time next = clock_->Now() + milliseconds(120);
  ScheduledTask t = Create(Input("t", next));
  ScheduledTaskUpsertInput off_in = Input("off", std::nullopt);
  off_in.enabled = false;
  ScheduledTask off = Create(off_in);

  struct Case {
    std::string name;
    std::string id;
    std::optional<Time> expected;
    bool force;
    std::string script;
    std::string version;
  };
  // Nearly every row differs in one point from a claim that would succeed. Force lifts the need to
  // be enabled but not the comparison of the expected run: the last row is forced and still
  // refused.
  const std::vector<Case> refused = {
      {"expected differs by a fraction", t.id, next + milliseconds(1), false, kScript, "NS.v1"},
      {"expected absent but a next run is stored", t.id, std::nullopt, false, kScript, "NS.v1"},
      {"script edited since", t.id, next, false, "say \"tock\"", "NS.v1"},
      {"version edited since", t.id, next, false, kScript, "NS.v2"},
      {"unknown task", "nope", next, true, kScript, "NS.v1"},
      {"disabled without force", off.id, std::nullopt, false, kScript, "NS.v1"},
      {"expected present but none stored", off.id, next, true, kScript, "NS.v1"},
  };
  for (const Case& c : refused) {
    const std::string before = Row(c.id);
    ScheduledTaskClaim claim = Claim(c.id, c.expected, c.force, c.script, c.version);
    EXPECT_FALSE(claim.claimed) << c.name;
    // A refused claim must leave the row as it was, including updated_at and the lease columns.
    EXPECT_EQ(Row(c.id), before) << c.name;
  }

  // Brings the clock from 08:05:09 to 08:05:11.25, which is past the next run at 08:05:09.12.
  clock_->Advance(milliseconds(2250));
  ScheduledTaskClaim first = Claim(t.id, next);
  ASSERT_TRUE(first.claimed);
  EXPECT_EQ(first.token.size(), 32u);
  EXPECT_EQ(Column(t.id, "execution_state"), "claimed");
  EXPECT_EQ(Column(t.id, "execution_token"), first.token);
  EXPECT_EQ(Column(t.id, "execution_claimed_at"), "2026-03-01T08:05:11.25Z");
  EXPECT_EQ(Column(t.id, "updated_at"), "2026-03-01T08:05:11.25Z");
  // The claim also notes which occurrence it took, apart from the time at which it was taken.
  EXPECT_EQ(Column(t.id, "execution_claimed_next_run_at"), "2026-03-01T08:05:09.12Z");
  // A second claim of the same occurrence, forced or not, finds it claimed.
  EXPECT_FALSE(Claim(t.id, next).claimed);
  EXPECT_FALSE(Claim(t.id, next, true).claimed);

  // A disabled task without a next run is claimed when forced (a manual run).
  ScheduledTaskClaim manual = Claim(off.id, std::nullopt, true);
  EXPECT_TRUE(manual.claimed);
  // Each claim gets its own token, so one run cannot release the lease of another.
  EXPECT_NE(manual.token, first.token);
}

TEST_F(ScheduledTasksTest, RunResultWritesTheNextRunOnlyWithoutAnEditSinceTheClaim) {
  const Time next = clock_->Now();
  ScheduledTask plain = Create(Input("plain", next));
  ScheduledTask edited = Create(Input("edited", next));
  ScheduledTaskClaim p = Claim(plain.id, next);
  ScheduledTaskClaim e = Claim(edited.id, next);
  ASSERT_TRUE(p.claimed && e.claimed);

  clock_->Advance(seconds(1));
  // Edits only the second task while its run holds the lease; this is the one difference between
  // the two.
  ASSERT_TRUE(
      UpdateScheduledTask(*store_, edited.id, Input("edited", next + seconds(600)), clock_->Now())
          .has_value());
  clock_->Advance(seconds(1));
  const Time ran = clock_->Now();
  // The next run that both runs report, one day after the claimed one. It differs from the edited
  // value of 600 seconds, so the checks can tell which of them was kept.
  const Time computed = next + seconds(86400);
  for (const auto& [id, token] : {std::pair{plain.id, p.token}, std::pair{edited.id, e.token}}) {
    // A foreign token changes nothing.
    const std::string before = Row(id);
    auto foreign = UpdateScheduledTaskRunResult(*store_, id, "0123456789abcdef0123456789abcdef",
                                                ran, "done", computed, ran);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_TRUE(IsError(foreign.error(), kRevisionConflict));
    EXPECT_EQ(Row(id), before);
    // Accepted for both tasks: an edit during the run does not take the lease away, it only
    // decides whose next run is kept.
    ASSERT_TRUE(
        UpdateScheduledTaskRunResult(*store_, id, token, ran, "done", computed, ran).has_value());
    // The token is spent.
    auto stale = UpdateScheduledTaskRunResult(*store_, id, token, ran, "again", computed, ran);
    ASSERT_FALSE(stale.has_value());
    EXPECT_TRUE(IsError(stale.error(), kRevisionConflict));
  }
  ScheduledTask got_plain = Get(plain.id);
  EXPECT_EQ(got_plain.next_run_at, computed);
  EXPECT_EQ(got_plain.last_run_at, ran);
  EXPECT_EQ(got_plain.last_run_result, "done");
  // The edit wins: the next run it set stays, and the time computed by the run is dropped.
  EXPECT_EQ(Get(edited.id).next_run_at, next + seconds(600));
  // Apart from the next run both tasks end alike: the lease columns are cleared and the row is
  // idle, ready for another claim.
  for (const auto& id : {plain.id, edited.id}) {
    EXPECT_EQ(Column(id, "execution_state"), "idle");
    EXPECT_EQ(Column(id, "execution_token"), "");
    EXPECT_EQ(Column(id, "execution_claimed_at"), "<null>");
    EXPECT_EQ(Column(id, "execution_claimed_next_run_at"), "<null>");
    EXPECT_EQ(Column(id, "updated_at"), ToTS(ran));
  }
}

TEST_F(ScheduledTasksTest, MarkInterruptedKeepsTheRunDue) {
  const Time next = clock_->Now();
  ScheduledTask t = Create(Input("t", next));
  ScheduledTaskClaim claim = Claim(t.id, next);
  ASSERT_TRUE(claim.claimed);
  // Sets the interruption apart from the scheduled time, so that the last run and the next run
  // cannot be mixed up below.
  clock_->Advance(seconds(4));

  const std::string before = Row(t.id);
  auto wrong =
      MarkScheduledTaskInterrupted(*store_, t.id, "ffffffffffffffffffffffffffffffff", clock_->Now(),
                                   "interrupted: scheduler stopped", clock_->Now());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(IsError(wrong.error(), kRevisionConflict));
  // The wrong token has the right length, so the comparison with the stored token is what refuses
  // it.
  EXPECT_EQ(Row(t.id), before);

  ASSERT_TRUE(MarkScheduledTaskInterrupted(*store_, t.id, claim.token, clock_->Now(),
                                           "interrupted: scheduler stopped", clock_->Now())
                  .has_value());
  ScheduledTask got = Get(t.id);
  // An interrupted run does not move the schedule on, unlike a run result, which brings its own
  // next run.
  EXPECT_EQ(got.next_run_at, next);
  EXPECT_EQ(got.last_run_at, clock_->Now());
  EXPECT_EQ(got.last_run_result, "interrupted: scheduler stopped");
  EXPECT_EQ(Column(t.id, "execution_state"), "idle");
  EXPECT_EQ(Column(t.id, "execution_token"), "");
  // Being listed shows three things at once: the task is enabled, its lease is released and its
  // time has come.
  EXPECT_EQ(DueNames(clock_->Now()), (std::vector<std::string>{"t"}));
  // The released claim's token cannot mark it again.
  auto again =
      MarkScheduledTaskInterrupted(*store_, t.id, claim.token, clock_->Now(), "x", clock_->Now());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsError(again.error(), kRevisionConflict));
}

TEST_F(ScheduledTasksTest, RecoveryReleasesClaimsAtTheirClaimTime) {
  const std::string result = "interrupted: server restarted during execution";
  const Time next = clock_->Now();
  // Only one of the two is claimed later; the other shows that recovery leaves idle tasks alone.
  ScheduledTask idle = Create(Input("idle", next));
  ScheduledTask claimed = Create(Input("claimed", next));

  // Nothing claimed: nothing changes.
  const std::string idle_before = Row(idle.id);
  ASSERT_TRUE(RecoverInterruptedScheduledTasks(*store_, result, clock_->Now()).has_value());
  EXPECT_EQ(Row(idle.id), idle_before);

  clock_->Advance(milliseconds(1500));
  const Time claim_time = clock_->Now();
  ASSERT_TRUE(Claim(claimed.id, next).claimed);
  // Both tasks are past their next run, but the claimed one is held back from the list.
  EXPECT_EQ(DueNames(clock_->Now()), (std::vector<std::string>{"idle"}));

  clock_->Advance(seconds(60));  // the restart
  ASSERT_TRUE(RecoverInterruptedScheduledTasks(*store_, result, clock_->Now()).has_value());
  ScheduledTask got = Get(claimed.id);
  // The last run takes the time of the claim, when the work began, and not the time of the
  // recovery 60 seconds later. That later time goes into updated_at.
  EXPECT_EQ(got.last_run_at, claim_time);
  EXPECT_EQ(got.last_run_result, result);
  EXPECT_EQ(got.next_run_at, next);
  EXPECT_EQ(got.updated_at, clock_->Now());
  EXPECT_EQ(Column(claimed.id, "execution_state"), "idle");
  EXPECT_EQ(Column(claimed.id, "execution_claimed_at"), "<null>");
  EXPECT_EQ(Row(idle.id), idle_before);
  std::vector<std::string> due = DueNames(clock_->Now());
  // Both tasks have the same next-run text, so their order in the list is not fixed.
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<std::string>{"claimed", "idle"}));

  // A claimed row without a claim time (written by hand) takes the recovery time.
  Exec(
      "UPDATE scheduled_tasks SET execution_state = 'claimed', execution_claimed_at = NULL "
      "WHERE id = ?",
      {idle.id});
  ASSERT_TRUE(RecoverInterruptedScheduledTasks(*store_, result, clock_->Now()).has_value());
  // With no claim time to copy, the time passed to the recovery is used, so the last run is still
  // set.
  EXPECT_EQ(Get(idle.id).last_run_at, clock_->Now());
}

// Eight runners see the same due occurrence; exactly one may run it. The winner releases it
// with the next occurrence, which the next round races for again.
TEST_F(ScheduledTasksTest, EightThreadsClaimingOneOccurrenceOneWins) {
  // Hundreds of commits: the test file need not survive a power cut.
  Exec("PRAGMA synchronous = OFF");
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  // Plain variable read by all the workers. It is changed only between the "done" and the next
  // "start", while they wait at the barrier, and the barrier makes the new value visible to them.
  Time next = clock_->Now();
  const ScheduledTask t = Create(Input("race", next));

  // The same eight threads run every round: the test thread lets them start together, waits
  // for all claims, checks and releases, then starts the next round.
  std::barrier sync(kThreads + 1);
  // Both counters are atomic because several workers may raise them in the same round.
  std::atomic<int> claimed{0};
  std::atomic<int> failures{0};
  // One slot for each thread, so the workers write without a lock; the test thread reads and
  // clears the slots only while they wait.
  std::vector<std::string> tokens(kThreads);
  {
    // The threads join at the end of this block, before the barrier and the other captured
    // variables go away.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Workers and test thread must run the same number of rounds with two waits in each. If
        // one side skipped a wait, the other would stand at the barrier for good.
        for (int round = 0; round < kRounds; ++round) {
          sync.arrive_and_wait();  // start
          // Due runs are not forced; every other thread claims as a manual run would.
          auto c = ClaimScheduledTaskRun(*store_, t.id, next, clock_->Now(), i % 2 == 1, kScript,
                                         "NS.v1");
          if (!c) {
            // Counts real errors apart from lost races: a claim that comes too late returns a
            // value with claimed set to false.
            ++failures;
          } else if (c->claimed) {
            ++claimed;
            tokens[i] = c->token;
          }
          sync.arrive_and_wait();  // done
        }
      });
    }

    std::string previous_token;
    int bad_rounds = 0;
    // This loop uses EXPECT and not ASSERT: leaving the test early would make the threads'
    // destructors wait for workers that are still held at the barrier.
    for (int round = 0; round < kRounds; ++round) {
      // Last round's values are cleared before the start, while no worker can write to them.
      claimed = 0;
      std::fill(tokens.begin(), tokens.end(), std::string());
      sync.arrive_and_wait();  // start
      sync.arrive_and_wait();  // done: the workers wait for the next start
      // Bad rounds are counted and checked once after the loop. Zero winners and two winners are
      // equally wrong.
      if (claimed.load() != 1) ++bad_rounds;
      std::string winner;
      for (const auto& tok : tokens) {
        // With a single winner just one slot is filled, so the loop finds its token whichever
        // thread it was.
        if (!tok.empty()) winner = tok;
      }

      // The previous round's token is stale: refused, nothing changed.
      if (!previous_token.empty()) {
        const std::string before = Row(t.id);
        // Even rounds try the stale token on the run result, odd rounds on the interruption, so
        // both ways of releasing a lease are checked. Round 0 has no earlier token and skips this.
        auto stale = round % 2 == 0
                         ? UpdateScheduledTaskRunResult(*store_, t.id, previous_token,
                                                        clock_->Now(), "late", next, clock_->Now())
                         : MarkScheduledTaskInterrupted(*store_, t.id, previous_token,
                                                        clock_->Now(), "late", clock_->Now());
        EXPECT_FALSE(stale.has_value());
        if (!stale) {
          EXPECT_TRUE(IsError(stale.error(), kRevisionConflict));
        }
        // The new winner holds the lease at this moment, and the stale call must not release it.
        EXPECT_EQ(Row(t.id), before);
      }

      // The workers read this clock for their claims, so it is moved only while they wait.
      clock_->Advance(milliseconds(10));
      const Time following = next + seconds(60);
      auto released = UpdateScheduledTaskRunResult(*store_, t.id, winner, clock_->Now(), "ok",
                                                   following, clock_->Now());
      EXPECT_TRUE(released.has_value()) << "round " << round;
      // The next round has to expect the run that was just stored; with the old value all eight
      // claims would be refused.
      next = following;
      previous_token = winner;
    }
    EXPECT_EQ(bad_rounds, 0);
    EXPECT_EQ(failures.load(), 0);
  }
  // The 300 releases each moved the run on by 60 seconds, from 08:05:09 to 13:05:09, so a lost or
  // doubled release would show here.
  EXPECT_EQ(Get(t.id).next_run_at, next);
}

}  // namespace
}  // namespace vesk::db
