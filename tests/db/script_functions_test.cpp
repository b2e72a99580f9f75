// Reusable script function records: names unique without regard to letter case, revisions,
// and the order of the checks.
#include "db/script_functions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

// Runs the event script function calls (create, get, update, list, delete) against the fixture's
// store and checks both what they return and what the table row holds. Fn builds a complete
// record, Create inserts it and expects success, and Names reduces a list to its names in the
// order the store gave. The store and its clock come from the base fixture, so time moves only
// when a test advances it. The last test puts two threads on the same store to show that the name
// and revision checks hold under a race.
class ScriptFunctionsTest : public testing::DbStoreTest {
 protected:
  EventScriptFunction Fn(const std::string& id, const std::string& name, bool enabled = true) {
    EventScriptFunction fn;
    fn.id = id;
    fn.name = name;
    fn.enabled = enabled;
    fn.revision = 7;  // ignored by create
    // Uses the name as given, spaces included, so a test can see that create trims the id and name
    // but leaves the description alone.
    fn.description = "does " + name;
    fn.script = "return 1";
    fn.script_version = "NS.v1";
    fn.created_at = clock_->Now();
    fn.updated_at = clock_->Now();
    return fn;
  }
  void Create(const EventScriptFunction& fn) {
    auto st = CreateEventScriptFunction(*store_, fn);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  std::vector<std::string> Names(bool enabled_only) {
    auto list =
        enabled_only ? ListEnabledEventScriptFunctions(*store_) : ListEventScriptFunctions(*store_);
    // An expectation rather than an assertion, because gtest assertions cannot return from a
    // function with a result; the check below then yields an empty list.
    EXPECT_TRUE(list.has_value());
    std::vector<std::string> names;
    if (list) {
      for (const auto& fn : *list) names.push_back(fn.name);
    }
    return names;
  }
};

TEST_F(ScriptFunctionsTest, CreateStoresTrimmedNamesAndRevisionOne) {
  Create(Fn(" f-1 ", "  greet\t"));
  EXPECT_EQ(QueryText("SELECT id FROM event_script_functions"), "f-1");
  EXPECT_EQ(QueryText("SELECT name FROM event_script_functions"), "greet");
  // Fn asked for revision 7; create starts at 1 whatever the record says.
  EXPECT_EQ(QueryInt("SELECT revision FROM event_script_functions"), 1);
  EXPECT_EQ(QueryInt("SELECT enabled FROM event_script_functions"), 1);
  EXPECT_EQ(QueryText("SELECT created_at FROM event_script_functions"), "2026-03-01T08:05:09Z");

  // The lookup trims its id as well, so " f-1" finds the row stored as "f-1".
  auto got = GetEventScriptFunctionByID(*store_, " f-1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->name, "greet");
  EXPECT_EQ(got->revision, 1);
  EXPECT_EQ(got->description, "does   greet\t");
  EXPECT_EQ(got->created_at, clock_->Now());

  // Puts values in the row that create would not have written: a time that does not parse reads
  // back as kZeroTime instead of failing the read, and any nonzero enabled, here 3, reads as true.
  Exec("UPDATE event_script_functions SET updated_at = 'later', enabled = 3");
  got = GetEventScriptFunctionByID(*store_, "f-1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->updated_at, kZeroTime);
  EXPECT_TRUE(got->enabled);

  auto missing = GetEventScriptFunctionByID(*store_, "f-2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsError(missing.error(), kNotFound));
}

TEST_F(ScriptFunctionsTest, DuplicateNames) {
  Create(Fn("f-1", "Greet"));
  Create(Fn("f-2", "other"));
  Create(Fn("f-3", "écho"));
  // Letter case is ignored for A to Z only, as the column's NOCASE collation compares.
  struct Case {
    const char* name;
    bool taken;
  };
  // " GREET " is trimmed before it is compared, so it meets "Greet". "ÉCHO" and "écho" differ in a
  // letter outside A to Z, so both can exist.
  for (const Case& c :
       {Case{"greet", true}, Case{" GREET ", true}, Case{"greet2", false}, Case{"ÉCHO", false}}) {
    // The "new-" prefix keeps each id unused, so a refusal here can only come from the name.
    auto st = CreateEventScriptFunction(*store_, Fn(std::string("new-") + c.name, c.name));
    EXPECT_EQ(!st.has_value(), c.taken) << c.name;
    if (!st) {
      EXPECT_TRUE(IsError(st.error(), kDuplicateName)) << st.error().message();
    }
  }
  // An id that exists is refused by the engine's uniqueness and reads the same way.
  auto st = CreateEventScriptFunction(*store_, Fn("f-1", "fresh"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsError(st.error(), kDuplicateName));

  // Renaming another function to a letter-case variant of a taken name.
  EventScriptFunction rename = Fn("f-2", "GREET");
  // Revision 1 is the current one for f-2, so the call gets past the revision check and reaches
  // the name check.
  st = UpdateEventScriptFunction(*store_, 1, clock_->Now(), rename);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsError(st.error(), kDuplicateName));
  // The refused update leaves both the name and the revision as they were.
  EXPECT_EQ(QueryText("SELECT name FROM event_script_functions WHERE id = 'f-2'"), "other");
  EXPECT_EQ(QueryInt("SELECT revision FROM event_script_functions WHERE id = 'f-2'"), 1);
}

TEST_F(ScriptFunctionsTest, UpdateChecksInOrderAndRaisesTheRevision) {
  Create(Fn("f-1", "greet"));
  Create(Fn("f-2", "taken"));

  auto st = UpdateEventScriptFunction(*store_, 1, clock_->Now(), Fn("nope", "x"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsError(st.error(), kNotFound));
  // A stale revision is reported before a taken name.
  st = UpdateEventScriptFunction(*store_, 5, clock_->Now(), Fn("f-1", "taken"));
  ASSERT_FALSE(st.has_value());
  // Both errors apply to this call: f-1 is at revision 1, not 5, and "taken" belongs to f-2. Only
  // the first in order is reported.
  EXPECT_TRUE(IsError(st.error(), kRevisionConflict));

  // Only the letter case of its own name changes: allowed.
  clock_->Advance(std::chrono::seconds(2));
  // Fn stamps created_at with the advanced clock, two seconds after the create, which lets the
  // check below show that an update keeps the stored creation time.
  EventScriptFunction renamed = Fn(" f-1 ", " Greet ", false);
  renamed.script = "return 2";
  st = UpdateEventScriptFunction(*store_, 1, clock_->Now(), renamed);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto got = GetEventScriptFunctionByID(*store_, "f-1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "Greet");
  EXPECT_EQ(got->revision, 2);
  EXPECT_FALSE(got->enabled);
  EXPECT_EQ(got->script, "return 2");
  EXPECT_EQ(got->created_at, testing::DbTestStart());
  EXPECT_EQ(got->updated_at, clock_->Now());
}

TEST_F(ScriptFunctionsTest, ListsAndDelete) {
  Create(Fn("1", "gamma"));
  Create(Fn("2", "Beta"));
  Create(Fn("3", "alpha"));
  Create(Fn("4", "delta", false));
  // Sorted without regard to letter case; a plain byte order would put "Beta" before "alpha".
  EXPECT_EQ(Names(false), (std::vector<std::string>{"alpha", "Beta", "delta", "gamma"}));
  EXPECT_EQ(Names(true), (std::vector<std::string>{"alpha", "Beta", "gamma"}));

  ASSERT_TRUE(DeleteEventScriptFunction(*store_, " 4 ").has_value());
  // The padded id above already removed the row, so a second delete finds nothing and says so.
  auto st = DeleteEventScriptFunction(*store_, "4");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsError(st.error(), kNotFound));
  EXPECT_EQ(Names(false).size(), 3u);
}

TEST_F(ScriptFunctionsTest, RacesOnOneNameAndOneRevision) {
  Exec("PRAGMA synchronous = OFF");  // many commits; the test file need not be durable
  for (int round = 0; round < 30; ++round) {
    Exec("DELETE FROM event_script_functions");
    // Creates of "greet" and "GREET" at once: exactly one "duplicate name".
    std::atomic<int> created{0};
    std::atomic<int> duplicates{0};
    // The barrier resets once both threads have arrived, so the same one serves the creates and
    // then the updates of a round.
    std::barrier start(2);
    {
      std::vector<std::jthread> threads;
      for (const char* name : {"greet", "GREET"}) {
        // The name is captured by value because the loop variable changes while the thread runs;
        // the rest is captured by reference and outlives the threads.
        threads.emplace_back([&, name] {
          // Built before the barrier, so that nothing but the create itself follows the common
          // start.
          EventScriptFunction fn = Fn(std::string("id-") + name, name);
          start.arrive_and_wait();
          auto st = CreateEventScriptFunction(*store_, fn);
          if (st) {
            ++created;
          } else if (IsError(st.error(), kDuplicateName)) {
            // Any other error raises neither counter and so fails the asserts below. Those run
            // after the inner block has ended, where the jthread destructors join.
            ++duplicates;
          }
        });
      }
    }
    ASSERT_EQ(created.load(), 1) << "round " << round;
    ASSERT_EQ(duplicates.load(), 1) << "round " << round;

    // Two updates of the survivor from the same base revision: exactly one wins.
    const std::string id = QueryText("SELECT id FROM event_script_functions");
    std::atomic<int> updated{0};
    std::atomic<int> conflicts{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
          // Both names are letter-case variants of the survivor's own, so neither update can fail
          // as a duplicate and only the revision decides.
          EventScriptFunction fn = Fn(id, t == 0 ? "greet" : "Greet");
          start.arrive_and_wait();
          auto st = UpdateEventScriptFunction(*store_, 1, clock_->Now(), fn);
          if (st) {
            ++updated;
          } else if (IsError(st.error(), kRevisionConflict)) {
            ++conflicts;
          }
        });
      }
    }
    ASSERT_EQ(updated.load(), 1) << "round " << round;
    ASSERT_EQ(conflicts.load(), 1) << "round " << round;
    // One successful update takes revision 1 to 2; a second one would have made it 3.
    EXPECT_EQ(QueryInt("SELECT revision FROM event_script_functions"), 2);
  }
}

}  // namespace
}  // namespace vesk::db
