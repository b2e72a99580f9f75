// Script globals: the run scope, its all-or-nothing writes, mid-run flushes and previews.
#include "db/script_globals.h"

#include <gtest/gtest.h>

#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

// Follows script globals through a run: ExecuteEventScriptGlobals loads the stored rows into a
// scope, hands it to the callback, and writes the pending changes only if the callback succeeds.
// FlushEventScriptGlobals writes them in the middle of a run and reloads the scope, after which a
// failure can no longer take them back. A preview scope accepts changes but does not write them.
// The tests compare what the scope shows with the table's raw contents, and this error kind plays
// the part of a script that fails.
const ErrorKind kScriptFailed{"script failed"};

// Leaves the name unset, since Set takes it as a separate argument; only the field that belongs to
// the kind is filled.
EventScriptGlobalValue Number(double n) {
  EventScriptGlobalValue v;
  v.kind = "number";
  v.number_value = n;
  return v;
}
EventScriptGlobalValue Text(const std::string& s) {
  EventScriptGlobalValue v;
  v.kind = "string";
  v.string_value = s;
  return v;
}
EventScriptGlobalValue Flag(bool b) {
  EventScriptGlobalValue v;
  v.kind = "boolean";
  v.bool_value = b;
  return v;
}

// Gives the tests a run that must succeed and a raw dump of the table, so stored forms are checked
// without going through the list call.
class ScriptGlobalsTest : public testing::DbStoreTest {
 protected:
  // For runs that must succeed; tests that expect a failure call ExecuteEventScriptGlobals
  // themselves and inspect the error.
  void Run(std::string_view definition_id, const EventScriptGlobalRun& run) {
    auto st = ExecuteEventScriptGlobals(*store_, definition_id, clock_->Now(), run);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // name=kind:string|number|bool|by, one line per row in the list's order.
  std::string Table() {
    std::string out;
    auto conn = store_->Acquire();
    EXPECT_TRUE(conn.has_value());
    // COALESCE turns a null text into a visible mark, so a null and an empty string give different
    // dumps.
    auto st = conn->Query(
        "SELECT name, value_kind, COALESCE(string_value, '<null>'), number_value, bool_value, "
        "updated_at, COALESCE(updated_by_event_definition_id, '<null>') FROM "
        "event_script_globals ORDER BY name");
    EXPECT_TRUE(st.has_value());
    // The test of st keeps a failed query from being stepped; the loop ends when Step reports no
    // further row.
    while (st && *st->Step()) {
      out += st->Text(0) + "=" + st->Text(1) + ":" + st->Text(2) + "|" + st->Text(3) + "|" +
             st->Text(4) + "|" + st->Text(5) + "|" + st->Text(6) + "\n";
    }
    return out;
  }
};

TEST_F(ScriptGlobalsTest, StoredForms) {
  Run(" def-1 ", [](EventScriptGlobalScope& scope) -> Status {
    scope.Set("count", Number(3));
    scope.Set(" greeting ", Text("hi"));
    scope.Set("nothing", Text(""));  // null from a script arrives as the empty text
    // Text that is only white space is stored as null, just like the empty text above.
    scope.Set("blank", Text("  \t"));
    scope.Set("on", Flag(true));
    return {};
  });
  // Names and the definition id are stored trimmed. The value columns that a kind does not use
  // hold 0 rather than null, as in "count=number:<null>|3.0|0".
  EXPECT_EQ(Table(),
            "blank=string:<null>|0.0|0|2026-03-01T08:05:09Z|def-1\n"
            "count=number:<null>|3.0|0|2026-03-01T08:05:09Z|def-1\n"
            "greeting=string:hi|0.0|0|2026-03-01T08:05:09Z|def-1\n"
            "nothing=string:<null>|0.0|0|2026-03-01T08:05:09Z|def-1\n"
            "on=boolean:<null>|0.0|1|2026-03-01T08:05:09Z|def-1\n");

  auto list = ListEventScriptGlobals(*store_);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[0].name, "blank");
  EXPECT_EQ((*list)[0].kind, "string");
  // The null in the column comes back as empty text, so a reader cannot tell the two apart.
  EXPECT_EQ((*list)[0].string_value, "");
  EXPECT_EQ((*list)[1].number_value, 3);
  EXPECT_EQ((*list)[1].updated_at, clock_->Now());
  EXPECT_EQ((*list)[1].updated_by_event_definition_id, std::optional<std::string>("def-1"));
  EXPECT_TRUE((*list)[4].bool_value);

  // A scheduled-task run stamps no definition.
  clock_->Advance(std::chrono::milliseconds(250));
  Run("  ", [](EventScriptGlobalScope& scope) -> Status {
    scope.Set("count", Number(4.5));
    return {};
  });
  // This query has no COALESCE, so "<null>" is how the fixture's QueryText shows a null column:
  // the blank definition id was not stored as text.
  EXPECT_EQ(QueryText("SELECT updated_by_event_definition_id FROM event_script_globals WHERE "
                      "name = 'count'"),
            "<null>");
  // The clock stands 250 ms past a whole second, and the stored fraction drops its trailing zero:
  // .25, not .250.
  EXPECT_EQ(QueryText("SELECT updated_at FROM event_script_globals WHERE name = 'count'"),
            "2026-03-01T08:05:09.25Z");
}

TEST_F(ScriptGlobalsTest, ReadsRowsWrittenElsewhere) {
  // Rows in forms the scope did not produce above: null numbers, a time that does not parse, a
  // boolean of 5 and a padded definition id.
  Exec(
      "INSERT INTO event_script_globals (name, value_kind, string_value, number_value, "
      "bool_value, updated_at, updated_by_event_definition_id) VALUES ('score', 'number', "
      "NULL, NULL, NULL, 'not a time', '  def-9 '), ('Score', 'boolean', NULL, 0, 5, "
      "'2026-03-01T08:05:09Z', NULL), ('alpha', 'string', 'a', 0, 0, '2026-03-01T08:05:09Z', "
      "NULL), ('zed', 'string', 'z', 0, 0, '2026-03-01T08:05:09Z', NULL)");
  auto list = ListEventScriptGlobals(*store_);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].name, "alpha");
  EXPECT_EQ((*list)[3].name, "zed");
  // "Score" and "score" are two globals, next to each other.
  const auto& score = (*list)[1].name == "score" ? (*list)[1] : (*list)[2];
  const auto& upper = (*list)[1].name == "score" ? (*list)[2] : (*list)[1];
  EXPECT_EQ(upper.name, "Score");
  EXPECT_TRUE(upper.bool_value);
  // The null number reads as 0, the bad time as kZeroTime and the padded definition id as trimmed
  // text; none of them fails the list.
  EXPECT_EQ(score.number_value, 0);
  EXPECT_EQ(score.updated_at, kZeroTime);
  EXPECT_EQ(score.updated_by_event_definition_id, std::optional<std::string>("def-9"));

  ASSERT_TRUE(UnsetEventScriptGlobal(*store_, " score ").has_value());
  // Unsetting a name that is not stored counts as success.
  ASSERT_TRUE(UnsetEventScriptGlobal(*store_, "never-there").has_value());
  // Four rows less one. "Score" stays, because unset matches letter case exactly.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_globals"), 3);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_globals WHERE name = 'Score'"), 1);
}

TEST_F(ScriptGlobalsTest, TheLastChangeOfANameIsTheOneWritten) {
  Run("d", [](EventScriptGlobalScope& scope) -> Status {
    scope.Set("a", Number(1));
    scope.Set("b", Number(2));
    return {};
  });
  Run("d", [](EventScriptGlobalScope& scope) -> Status {
    // "a" was stored by the previous run and is visible here because the scope is loaded before
    // the callback starts.
    EXPECT_NE(scope.Find("a"), nullptr);
    scope.Set("a", Number(10));
    scope.Unset("a");  // set then unset: only the deletion
    scope.Unset("b");
    scope.Set("b", Number(20));  // unset then set: only the new value
    scope.Unset("ghost");        // a deletion of a name that never existed
    EXPECT_EQ(scope.Find("a"), nullptr);
    EXPECT_EQ(scope.Find("b")->number_value, 20);
    // Pending changes are counted by name, not by call: the five calls above leave one entry each
    // for "a", "b" and "ghost".
    EXPECT_EQ(scope.PendingCount(), 3);
    return {};
  });
  // The deletion of "a" was written even though its last stored value came from an earlier run,
  // and "ghost" had nothing to delete, so "b" alone is left.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_globals"), 1);
  EXPECT_EQ(QueryText("SELECT number_value FROM event_script_globals WHERE name = 'b'"), "20.0");
}

TEST_F(ScriptGlobalsTest, AFailingRunWritesNothing) {
  Run("d", [](EventScriptGlobalScope& scope) -> Status {
    scope.Set("keep", Number(1));
    return {};
  });
  const std::string before = Table();
  auto st = ExecuteEventScriptGlobals(*store_, "d", clock_->Now(),
                                      [](EventScriptGlobalScope& scope) -> Status {
                                        // One new name and one deletion, so that both kinds of
                                        // pending change are seen to be dropped.
                                        scope.Set("new", Number(2));
                                        scope.Unset("keep");
                                        return Fail(WithDetail(kScriptFailed, "line 3"));
                                      });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsError(st.error(), kScriptFailed));
  // The detail is added to the message after the kind's own text, while IsError still matches on
  // the kind.
  EXPECT_EQ(st.error().message(), "script failed: line 3");
  EXPECT_EQ(Table(), before);
}

TEST_F(ScriptGlobalsTest, AMidRunFlushKeepsItsWritesWhenTheRunLaterFails) {
  auto st = ExecuteEventScriptGlobals(
      *store_, "d", clock_->Now(), [&](EventScriptGlobalScope& scope) -> Status {
        scope.Set("before_wait", Number(1));
        scope.Set("gone", Number(1));
        scope.Unset("gone");
        // Another run writes meanwhile; the flush brings it into view.
        Exec(
            "INSERT INTO event_script_globals (name, value_kind, number_value, bool_value, "
            "updated_at) VALUES ('other', 'number', 7, 0, '2026-03-01T08:05:09Z')");
        // The scope still shows the rows it loaded at the start, not what the table holds now.
        EXPECT_EQ(scope.Find("other"), nullptr);
        auto flushed = FlushEventScriptGlobals(store_.get(), &scope);
        EXPECT_TRUE(flushed.has_value());
        // "before_wait" and the deletion of "gone" count as one each, although "gone" was never
        // stored.
        EXPECT_EQ(scope.committed(), 2);
        EXPECT_EQ(scope.PendingCount(), 0);
        EXPECT_NE(scope.Find("other"), nullptr);
        EXPECT_NE(scope.Find("before_wait"), nullptr);
        // A flush with nothing pending only reloads.
        EXPECT_TRUE(FlushEventScriptGlobals(store_.get(), &scope).has_value());
        EXPECT_EQ(scope.committed(), 2);

        scope.Set("after_wait", Number(2));
        // Two already written and one waiting. The failure returned below discards only the one
        // waiting.
        EXPECT_EQ(scope.committed() + scope.PendingCount(), 3);
        return Fail(kScriptFailed);
      });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsError(st.error(), kScriptFailed));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_globals WHERE name = 'before_wait'"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_globals WHERE name = 'after_wait'"), 0);
  // The two rows are "before_wait" from the flush and "other" from the insert.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_globals"), 2);

  // Nothing to do without a store or a scope.
  EventScriptGlobalScope loose(std::vector<EventScriptGlobalValue>{}, clock_->Now(), std::nullopt);
  loose.Set("x", Number(1));
  EXPECT_TRUE(FlushEventScriptGlobals(nullptr, &loose).has_value());
  EXPECT_TRUE(FlushEventScriptGlobals(store_.get(), nullptr).has_value());
  // With no store to write to, the flush reports success and leaves the change pending instead of
  // dropping it.
  EXPECT_EQ(loose.PendingCount(), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_globals"), 2);
}

// The batch runs "aaa", "keep", "zzz", so an insert and a delete have already been carried out
// when the trigger refuses the third. The table must still come out unchanged.
TEST_F(ScriptGlobalsTest, AFlushFailingOnALaterStatementWritesNoneOfItsBatch) {
  Run("d", [](EventScriptGlobalScope& scope) -> Status {
    scope.Set("keep", Number(1));
    return {};
  });
  // Pending changes are written in name order, so "zzz" comes last.
  Exec(
      "CREATE TRIGGER refuse_zzz BEFORE INSERT ON event_script_globals WHEN NEW.name = 'zzz' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test trigger'); END");
  const std::string before = Table();

  auto st = ExecuteEventScriptGlobals(
      *store_, "d", clock_->Now(), [&](EventScriptGlobalScope& scope) -> Status {
        scope.Set("aaa", Number(1));
        scope.Unset("keep");
        scope.Set("zzz", Number(3));
        auto flushed = FlushEventScriptGlobals(store_.get(), &scope);
        EXPECT_FALSE(flushed.has_value());
        EXPECT_NE(flushed.error().message().find("refused"), std::string::npos);
        // The scope is as it was before the flush.
        EXPECT_EQ(scope.PendingCount(), 3);
        EXPECT_EQ(scope.committed(), 0);
        EXPECT_NE(scope.Find("aaa"), nullptr);
        // The deletion of "keep" still hides it in the scope, although the row is still in the
        // table.
        EXPECT_EQ(scope.Find("keep"), nullptr);
        EXPECT_EQ(Table(), before);
        return {};  // the end-of-run write fails the same way
      });
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("refused by test trigger"), std::string::npos);
  EXPECT_EQ(Table(), before);
}

TEST_F(ScriptGlobalsTest, APreviewScopeNeverWrites) {
  Run("d", [](EventScriptGlobalScope& scope) -> Status {
    scope.Set("keep", Number(1));
    return {};
  });
  const std::string before = Table();
  auto stored = ListEventScriptGlobals(*store_);
  ASSERT_TRUE(stored.has_value());
  std::vector<EventScriptGlobalValue> values = *stored;
  values.push_back(Number(5));
  values.back().name = "keep";  // a later entry of a name replaces an earlier one

  auto shared = std::make_shared<EventScriptGlobalMap>();
  // Entries are assigned in list order, so the 5 added last replaces the stored 1 for "keep".
  for (const EventScriptGlobalValue& v : values) (*shared)[v.name] = v;
  EventScriptGlobalScope preview = NewPreviewEventScriptGlobalScope(shared, clock_->Now());
  EXPECT_TRUE(preview.preview());
  EXPECT_EQ(preview.Find("keep")->number_value, 5);
  // A preview belongs to no event definition, so there is none to stamp on a value.
  EXPECT_FALSE(preview.updated_by_ref().has_value());
  preview.Set("new", Text("x"));
  preview.Unset("keep");
  EXPECT_EQ(preview.PendingCount(), 2);
  EXPECT_TRUE(FlushEventScriptGlobals(store_.get(), &preview).has_value());
  // An ordinary flush would bring this to 0. For a preview it succeeds without writing, and the
  // changes stay visible in the scope.
  EXPECT_EQ(preview.PendingCount(), 2);
  EXPECT_NE(preview.Find("new"), nullptr);
  EXPECT_EQ(Table(), before);
}

TEST_F(ScriptGlobalsTest, AFailedLoadDoesNotCallTheRun) {
  // Closing the store makes the load fail, and the load comes before the callback.
  ASSERT_TRUE(store_->Close().has_value());
  bool called = false;
  auto st = ExecuteEventScriptGlobals(*store_, "d", clock_->Now(),
                                      [&](EventScriptGlobalScope&) -> Status {
                                        called = true;
                                        return {};
                                      });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsError(st.error(), kDatabaseClosed));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vesk::db
