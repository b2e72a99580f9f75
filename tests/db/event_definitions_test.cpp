// Event definition records: stored forms, revisions, and the per-type positions that every
// write keeps at 0..n-1.
#include "db/event_definitions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <map>
#include <random>
#include <thread>

#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

using std::chrono::milliseconds;

// The tests create, move and delete definitions through the store functions and then compare the
// positions of one event type with the expected map. Several of them depend on the clock, because
// rows that want the same position are ordered by creation time and then by id. A test therefore
// advances the clock between creates when age should decide, and leaves it still when the id
// should. The later tests repeat the same rules with counted row writes, a random sequence and two
// competing threads.
class EventDefinitionsTest : public testing::DbStoreTest {
 protected:
  // Both times are read from the clock at the moment of the call, so advancing it between two
  // calls makes the second definition the younger one. A Def built for an update also carries the
  // current time as created_at, but the stored creation time is expected to stay as it was.
  EventDefinition Def(const std::string& id, const std::string& type, int64_t position) {
    EventDefinition d = NewUserEventDefinition();
    d.id = id;
    d.name = "def " + id;
    d.enabled = true;
    d.event_type_key = type;
    d.sort_order = position;
    d.script = "say hello";
    d.script_version = "NS.v1";
    d.created_at = clock_->Now();
    d.updated_at = clock_->Now();
    return d;
  }
  // A failed assertion leaves only this helper, not the test that called it.
  void Create(const EventDefinition& d) {
    auto st = CreateEventDefinition(*store_, d);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // id -> position, for the definitions of one stored event type (exact key).
  std::map<std::string, int64_t> Positions(const std::string& type) {
    std::map<std::string, int64_t> out;
    auto all = ListEventDefinitions(*store_);
    EXPECT_TRUE(all.has_value());
    // A failed list gives an empty map, which then differs from the positions a caller expects.
    if (!all) return out;
    for (const auto& d : *all) {
      // The comparison is done here and not in SQL, so "Player.join" and "player.join" are kept
      // apart whatever collation the query uses.
      if (d.event_type_key == type) out[d.id] = d.sort_order;
    }
    return out;
  }
};

TEST_F(EventDefinitionsTest, StoredFormsAndReadBack) {
  // A negative position is raised to 0 on create, as the sort_order check below shows.
  EventDefinition d = Def("evtdef-1", "player.join", -5);
  // A managed key made only of blanks counts as absent and is stored as NULL.
  d.managed_event_key = "   ";
  d.retired_unsupported = true;
  // The extra 120 ms show how fractions are written: trailing zeros are dropped, giving .12Z, and
  // a whole second has no fraction at all.
  d.last_successful_at = FromUnixNanos(UnixNanos(clock_->Now()) + 120'000'000);
  Create(d);

  EXPECT_EQ(QueryText("SELECT managed_event_key FROM event_definitions"), "<null>");
  EXPECT_EQ(QueryInt("SELECT sort_order FROM event_definitions"), 0);
  EXPECT_EQ(QueryInt("SELECT retired_unsupported FROM event_definitions"), 1);
  EXPECT_EQ(QueryInt("SELECT managed_override FROM event_definitions"), 0);
  EXPECT_EQ(QueryText("SELECT created_at FROM event_definitions"), "2026-03-01T08:05:09Z");
  EXPECT_EQ(QueryText("SELECT last_execution_at FROM event_definitions"), "<null>");
  EXPECT_EQ(QueryText("SELECT last_successful_at FROM event_definitions"),
            "2026-03-01T08:05:09.12Z");
  EXPECT_EQ(QueryText("SELECT last_execution_status FROM event_definitions"), "never");

  // Blanks and tabs around the id are trimmed before the lookup.
  auto got = GetEventDefinitionByID(*store_, "  evtdef-1\t");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->name, "def evtdef-1");
  EXPECT_FALSE(got->managed_event_key.has_value());
  EXPECT_TRUE(got->retired_unsupported);
  EXPECT_EQ(got->revision, 1);
  EXPECT_EQ(got->created_at, clock_->Now());
  EXPECT_FALSE(got->last_execution_at.has_value());
  EXPECT_EQ(got->last_successful_at, d.last_successful_at);

  // Rows written by older versions or by hand: blanks around the managed key, an empty
  // source, times that do not parse, and enabled flags other than 1.
  Exec(
      "UPDATE event_definitions SET managed_event_key = '  qor.welcome ', source = ' ', "
      "created_at = 'yesterday', last_execution_at = 'soon', enabled = 7");
  got = GetEventDefinitionByID(*store_, "evtdef-1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->managed_event_key, std::optional<std::string>("qor.welcome"));
  EXPECT_EQ(got->source, "USER");
  EXPECT_EQ(got->created_at, kZeroTime);
  EXPECT_FALSE(got->last_execution_at.has_value());
  EXPECT_TRUE(got->enabled);

  // An unknown id is reported as a kNotFound error, which callers can tell from other failures.
  auto missing = GetEventDefinitionByID(*store_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsError(missing.error(), kNotFound));
}

TEST_F(EventDefinitionsTest, NewDefinitionAtATakenPositionLandsAfterOlderOnes) {
  Create(Def("a", "player.join", 0));
  clock_->Advance(std::chrono::seconds(1));
  Create(Def("b", "player.join", 1));
  clock_->Advance(std::chrono::seconds(1));
  // c ties with a at position 0. a is two seconds older and stays first, c gets 1, and b is pushed
  // from 1 to 2.
  Create(Def("c", "player.join", 0));
  EXPECT_EQ(Positions("player.join"),
            (std::map<std::string, int64_t>{{"a", 0}, {"c", 1}, {"b", 2}}));

  // The type is trimmed before it is matched, and the result follows the positions, not the order
  // of creation.
  auto enabled = ListEnabledEventDefinitionsByType(*store_, " player.join ");
  ASSERT_TRUE(enabled.has_value());
  ASSERT_EQ(enabled->size(), 3u);
  EXPECT_EQ((*enabled)[0].id, "a");
  EXPECT_EQ((*enabled)[1].id, "c");
  EXPECT_EQ((*enabled)[2].id, "b");
}

TEST_F(EventDefinitionsTest, ListsCompareEventTypes) {
  // This is created first, so creation order alone would not put it at the end of the full list.
  Create(Def("x", "player.leave", 0));
  Create(Def("y", "Player.join", 0));
  Create(Def("z", "player.join", 0));
  // Its type matches the query below exactly, so only the enabled flag can keep it out of the
  // result.
  EventDefinition off = Def("w", "player.join", 1);
  off.enabled = false;
  Create(off);

  auto all = ListEventDefinitions(*store_);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> ids;
  for (const auto& d : *all) ids.push_back(d.id);
  // "Player.join" and "player.join" are one type to the full list's order; "player.leave"
  // follows them.
  ASSERT_EQ(ids.size(), 4u);
  // Only the last place is checked; the order of the three rows before it is left open.
  EXPECT_EQ(ids.back(), "x");

  // Here letter case counts, unlike in the order of the full list: y is left out for its capital P
  // and w because it is disabled.
  auto enabled = ListEnabledEventDefinitionsByType(*store_, "player.join");
  ASSERT_TRUE(enabled.has_value());
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].id, "z");
}

TEST_F(EventDefinitionsTest, UpdateChecksExistenceThenRevisionAndRenumbersBothTypes) {
  Create(Def("a", "player.join", 0));
  Create(Def("b", "player.join", 1));
  Create(Def("c", "player.join", 2));
  Create(Def("p", "Player.join", 0));
  // Recording a run must not raise the revision, since the update below still succeeds with base
  // revision 1. The recorded result must in turn survive that update, although the new definition
  // does not carry it.
  ASSERT_TRUE(
      RecordEventDefinitionExecution(*store_, "b", clock_->Now(), "ok", "success", "").has_value());

  EventDefinition unknown = Def("nope", "player.join", 0);
  // Revision 99 would be wrong for any row here, so getting kNotFound shows that existence is
  // checked before the revision.
  auto st = UpdateEventDefinition(*store_, 99, clock_->Now(), unknown);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsError(st.error(), kNotFound));

  // Only the letter case differs: b leaves "player.join" and joins "Player.join" at 0.
  EventDefinition moved = Def("b", "Player.join", 0);
  moved.name = "moved";
  // The stored revision is still 1, so a base of 2 is refused. The positions checked next show
  // that a refused update moves nothing.
  st = UpdateEventDefinition(*store_, 2, clock_->Now(), moved);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsError(st.error(), kRevisionConflict));
  EXPECT_EQ(Positions("player.join"),
            (std::map<std::string, int64_t>{{"a", 0}, {"b", 1}, {"c", 2}}));

  // This makes updated_at differ from created_at, which must stay at the start time. b and p were
  // created at the same clock time, so their tie at position 0 comes down to the smaller id.
  clock_->Advance(std::chrono::seconds(5));
  st = UpdateEventDefinition(*store_, 1, clock_->Now(), moved);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The group that b left closes its gap, so c moves from 2 to 1.
  EXPECT_EQ(Positions("player.join"), (std::map<std::string, int64_t>{{"a", 0}, {"c", 1}}));
  // b was created before p, so at the shared position 0 it comes first.
  EXPECT_EQ(Positions("Player.join"), (std::map<std::string, int64_t>{{"b", 0}, {"p", 1}}));

  auto got = GetEventDefinitionByID(*store_, "b");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "moved");
  EXPECT_EQ(got->revision, 2);
  EXPECT_EQ(got->created_at, testing::DbTestStart());
  EXPECT_EQ(got->updated_at, clock_->Now());
  EXPECT_EQ(got->last_execution_status, "success");
  EXPECT_EQ(got->last_successful_summary, "ok");
}

TEST_F(EventDefinitionsTest, DeleteRenumbersAndRefusesUnknownIDs) {
  Create(Def("a", "chat", 0));
  Create(Def("b", "chat", 1));
  Create(Def("c", "chat", 2));
  // The id is trimmed here as well. b and c each move down by one to fill the place of a.
  ASSERT_TRUE(DeleteEventDefinition(*store_, " a ").has_value());
  EXPECT_EQ(Positions("chat"), (std::map<std::string, int64_t>{{"b", 0}, {"c", 1}}));
  // A second delete of the same id is an error and not a silent success.
  auto st = DeleteEventDefinition(*store_, "a");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsError(st.error(), kNotFound));
}

TEST_F(EventDefinitionsTest, FailedCreateLeavesNoRowAndNoRenumbering) {
  Create(Def("a", "chat", 0));
  Create(Def("b", "chat", 1));
  // The id is taken, so the insert must fail. It asks for position 0, ahead of b, so a renumbering
  // that outlived the failure would show in the positions below.
  EventDefinition again = Def("a", "chat", 0);
  auto st = CreateEventDefinition(*store_, again);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_definitions"), 2);
  EXPECT_EQ(Positions("chat"), (std::map<std::string, int64_t>{{"a", 0}, {"b", 1}}));
}

// A create past the end of a type at 0..n-1 writes its own row only; one ahead of others
// moves just the rows from its place on; either way the type ends where a full renumbering
// puts it.
TEST_F(EventDefinitionsTest, ACreateWritesItsRowAndMovesOnlyTheRowsAfterIt) {
  // SQLite then does not wait for the disk at each commit, which matters with this many single
  // creates.
  Exec("PRAGMA synchronous = OFF");
  // Starting at 100 gives all the ids the same length, so their text order is also their position
  // order, r100 at 0 to r119 at 19.
  for (int i = 0; i < 20; ++i) Create(Def("r" + std::to_string(100 + i), "chat", i));
  // A row of another type, which must still be at 0 after all the inserts into "chat".
  Create(Def("other", "player.join", 0));
  // The rows added below are all younger than the r rows and lose ties against them. Among
  // themselves they share one creation time, so there the id decides.
  clock_->Advance(std::chrono::seconds(1));
  struct Case {
    std::string id;
    int64_t wished;
    int64_t placed;
    // The count includes the new row itself. For "middle" the type holds 24 rows at 0..23; the new
    // row lands at 6, the 18 rows from 6 to 23 move up by one, and that makes 19 writes.
    int64_t rows_written;
  };
  // At a tie with the row at the wished position, the older row (or, as old, the smaller id)
  // goes first.
  const Case cases[] = {
      {"s-past", 500, 20, 1},   {"t-end", 21, 21, 1}, {"u-tie-end", 21, 22, 1},
      {"a-tie-end", 22, 22, 2}, {"middle", 5, 6, 19}, {"front", -3, 1, 25},
  };
  // The cases build on each other, since each one adds a row to the type. Changing their order or
  // leaving one out changes the expected numbers of those after it.
  for (const Case& c : cases) {
    // The change counter keeps running, so it is read before the call and the difference gives the
    // rows this one call wrote.
    const int64_t changes = store_->LastStamp().changes;
    auto placed = PlaceEventDefinition(*store_, Def(c.id, "chat", c.wished));
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    EXPECT_EQ(placed->sort_order, c.placed) << c.id;
    // False means that the existing positions were dense and a shift was enough, without numbering
    // the whole type again.
    EXPECT_FALSE(placed->renumbered) << c.id;
    EXPECT_EQ(store_->LastStamp().changes - changes, c.rows_written) << c.id;
    EXPECT_EQ(Positions("chat")[c.id], c.placed) << c.id;
  }
  // The separate shifts must leave no gap and no duplicate, so the sorted positions have to equal
  // their own indexes.
  std::vector<int64_t> positions;
  for (const auto& [id, position] : Positions("chat")) positions.push_back(position);
  std::sort(positions.begin(), positions.end());
  for (size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(positions[i], static_cast<int64_t>(i));
  EXPECT_EQ(Positions("player.join"), (std::map<std::string, int64_t>{{"other", 0}}));

  // A newer row than the one it ties with goes first when the other is newer still.
  EventDefinition early = Def("aa-early", "chat", 0);
  // r100 holds position 0 and was created one second before the current clock time. A creation
  // time an hour back is older than that, so the new row wins the tie and takes 0.
  early.created_at = clock_->Now() - std::chrono::hours(1);
  auto placed = PlaceEventDefinition(*store_, early);
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->sort_order, 0);
}

// Positions off 0..n-1 (written by hand or by another program) make a create renumber the
// whole type as before, and say so.
TEST_F(EventDefinitionsTest, ATypeOffItsPositionsIsRenumberedWhole) {
  // From 0, 1, 2 these make 0, 2, 4 with gaps, then 0, 0, 0 with duplicates, then 1, 2, 3 without
  // a zero.
  const std::string shapes[] = {
      "UPDATE event_definitions SET sort_order = sort_order * 2",
      "UPDATE event_definitions SET sort_order = 0",
      "UPDATE event_definitions SET sort_order = sort_order + 1",
  };
  for (const std::string& shape : shapes) {
    Exec("DELETE FROM event_definitions");
    Create(Def("a", "chat", 0));
    Create(Def("b", "chat", 1));
    Create(Def("c", "chat", 2));
    Exec(shape);
    // n becomes younger than a, b and c, so it goes after any of them that has the same position.
    clock_->Advance(std::chrono::seconds(1));
    auto placed = PlaceEventDefinition(*store_, Def("n", "chat", 1));
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    EXPECT_TRUE(placed->renumbered) << shape;
    const std::map<std::string, int64_t> positions = Positions("chat");
    // The returned position must be the one after renumbering, not the wished one. n ends at 1 for
    // the first and third shapes, but at 3 for the second, where all three older rows stand at 0
    // ahead of it.
    EXPECT_EQ(placed->sort_order, positions.at("n")) << shape;
    std::vector<int64_t> sorted;
    for (const auto& [id, position] : positions) sorted.push_back(position);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int64_t>{0, 1, 2, 3})) << shape;
  }
  // A key with blanks around it is not the group its trimmed form renumbers.
  auto padded = PlaceEventDefinition(*store_, Def("p", " chat ", 0));
  ASSERT_TRUE(padded.has_value());
  EXPECT_TRUE(padded->renumbered);
}

TEST_F(EventDefinitionsTest, RecordExecution) {
  Create(Def("a", "chat", 0));
  const Time first = clock_->Now();
  // Id, summary and status are given with blanks around them, and the stored values are expected
  // without them.
  ASSERT_TRUE(RecordEventDefinitionExecution(*store_, " a ", first, " greeted 2 ", " success ", " ")
                  .has_value());
  clock_->Advance(std::chrono::seconds(1));
  // A failed run has no summary. It replaces the last execution's time, status and error, but the
  // time and summary of the last success must stay.
  ASSERT_TRUE(RecordEventDefinitionExecution(*store_, "a", clock_->Now(), std::nullopt,
                                             "runtime_error", " boom \n")
                  .has_value());
  auto got = GetEventDefinitionByID(*store_, "a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->last_execution_at, clock_->Now());
  EXPECT_EQ(got->last_execution_status, "runtime_error");
  EXPECT_EQ(got->last_execution_error, "boom");
  EXPECT_EQ(got->last_successful_at, first);
  EXPECT_EQ(got->last_successful_summary, "greeted 2");

  // An unknown id is no error and changes nothing.
  const std::string before = QueryText("SELECT last_execution_at FROM event_definitions");
  // The return value alone would not show a write to the wrong row, so the time of the existing
  // row and the row count are compared as well.
  ASSERT_TRUE(RecordEventDefinitionExecution(*store_, "ghost", clock_->Now(), "x", "success", "")
                  .has_value());
  EXPECT_EQ(QueryText("SELECT last_execution_at FROM event_definitions"), before);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_definitions"), 1);
}

// A seeded random run of creates, updates (moves between types, letter-case-only changes,
// positions below 0 and past the end) and deletes, checked after every step against a small
// model of the ordering rule.
TEST_F(EventDefinitionsTest, RandomSequenceKeepsPositionsDense) {
  const std::vector<std::string> types = {"player.join", "Player.join", "player.leave", "chat"};
  struct Model {
    std::string type;
    int64_t position;
    std::string created_at;  // compared as text, as the store does
    int64_t revision;
  };
  // The map is ordered by id, so picking the n-th entry gives the same row in every run with the
  // same seed.
  std::map<std::string, Model> model;
  // Applies the ordering rule to one type: gather its ids, sort them by position, creation time
  // and id, then number them from 0. It must run for each type whose rows changed.
  auto renumber = [&](const std::string& type) {
    std::vector<std::string> ids;
    for (const auto& [id, m] : model) {
      if (m.type == type) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end(), [&](const std::string& x, const std::string& y) {
      const Model& a = model[x];
      const Model& b = model[y];
      // The times compare as text, which is not quite time order: "08:05:09.25Z" sorts before
      // "08:05:09Z" because '.' comes before 'Z', although it is the later instant.
      return std::tie(a.position, a.created_at, x) < std::tie(b.position, b.created_at, y);
    });
    for (size_t i = 0; i < ids.size(); ++i) model[ids[i]].position = static_cast<int64_t>(i);
  };
  auto count = [&](const std::string& type) {
    return static_cast<int64_t>(std::count_if(
        model.begin(), model.end(), [&](const auto& e) { return e.second.type == type; }));
  };

  // Hundreds of commits: the test file need not survive a power cut.
  Exec("PRAGMA synchronous = OFF");
  // The seed is fixed and the output of mt19937 is set by the C++ standard, so a failing step can
  // be reproduced.
  std::mt19937 rng(20260301);
  // Gives 0 to n-1, so n must be above zero. A standard distribution could give other numbers with
  // another library.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int next_id = 0;
  for (int step = 0; step < 400; ++step) {
    // Steps of 0, 250 ms or 1 s: equal creation times and fraction-length text order both
    // occur.
    const int advance = pick(3);
    if (advance == 1) clock_->Advance(milliseconds(250));
    if (advance == 2) clock_->Advance(std::chrono::seconds(1));

    // Below three rows every step is a create, so updates and deletes always have a row to pick.
    // Otherwise about 40 percent are creates, 40 percent updates and 20 percent deletes.
    const int op = model.size() < 3 ? 0 : pick(10);
    if (op < 4) {
      const std::string& type = types[pick(4)];
      // The range is -3 to count + 3. With 5 rows of the type that is -3 to 8, so values below 0
      // and past the end both occur.
      const int64_t position = pick(static_cast<int>(count(type)) + 7) - 3;
      char id[16];
      std::snprintf(id, sizeof id, "d%03d", next_id++);
      Create(Def(id, type, position));
      model[id] = {type, std::max<int64_t>(position, 0), ToTS(clock_->Now()), 1};
      renumber(type);
    } else if (op < 8) {
      auto it = std::next(model.begin(), pick(static_cast<int>(model.size())));
      const std::string id = it->first;
      // A copy is needed, because the model entry gets its new type before the old group is
      // renumbered.
      const std::string old_type = it->second.type;
      const std::string& type = pick(2) == 0 ? old_type : types[pick(4)];
      const int64_t position = pick(static_cast<int>(count(type)) + 7) - 3;
      EventDefinition d = Def(id, type, position);
      auto st = UpdateEventDefinition(*store_, it->second.revision, clock_->Now(), d);
      ASSERT_TRUE(st.has_value()) << st.error().message();
      it->second.type = type;
      // Unlike on create, a negative position is not raised to 0 before sorting. An update to -2
      // goes ahead of the row at 0, while a create at -2 ties with that row and may land after it.
      it->second.position = position;
      it->second.revision++;
      renumber(old_type);
      // A move touches two groups: the old one closes its gap and the new one makes room.
      if (type != old_type) renumber(type);
    } else {
      auto it = std::next(model.begin(), pick(static_cast<int>(model.size())));
      const std::string id = it->first;
      const std::string type = it->second.type;
      ASSERT_TRUE(DeleteEventDefinition(*store_, id).has_value());
      // This ends the life of the entry that the iterator points to, which is why id and type were
      // copied first.
      model.erase(id);
      renumber(type);
    }

    auto all = ListEventDefinitions(*store_);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), model.size()) << "step " << step;
    for (const auto& d : *all) {
      // An id the model does not know would get a blank entry here and then fail the type check.
      const Model& m = model[d.id];
      ASSERT_EQ(d.event_type_key, m.type) << "step " << step << " id " << d.id;
      ASSERT_EQ(d.sort_order, m.position) << "step " << step << " id " << d.id;
      ASSERT_EQ(d.revision, m.revision) << "step " << step << " id " << d.id;
    }
  }
}

TEST_F(EventDefinitionsTest, TwoUpdatesFromOneBaseRevisionOneWins) {
  Exec("PRAGMA synchronous = OFF");
  Create(Def("a", "chat", 0));
  for (int round = 0; round < 50; ++round) {
    auto current = GetEventDefinitionByID(*store_, "a");
    ASSERT_TRUE(current.has_value());
    const int64_t base = current->revision;
    std::atomic<int> ok{0};
    std::atomic<int> conflicts{0};
    // Both threads wait here until the other has arrived, so the two updates start as close
    // together as possible.
    std::barrier start(2);
    {
      // A jthread joins in its destructor, so both updates have finished when this block ends and
      // the counters are read.
      std::vector<std::jthread> threads;
      for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
          // The two updates want different types, so the winner may also move the row between
          // groups, with the renumbering that brings.
          EventDefinition d = Def("a", t == 0 ? "chat" : "Chat", t);
          start.arrive_and_wait();
          auto st = UpdateEventDefinition(*store_, base, clock_->Now(), d);
          if (st) {
            ++ok;
          } else if (IsError(st.error(), kRevisionConflict)) {
            // Any other error raises neither counter, so it shows up as a wrong total below.
            ++conflicts;
          }
        });
      }
    }
    ASSERT_EQ(ok.load(), 1) << "round " << round;
    ASSERT_EQ(conflicts.load(), 1) << "round " << round;
    // The loser must not have written anything, so the revision rises by exactly one. The next
    // round reads it again as its new base.
    EXPECT_EQ(QueryInt("SELECT revision FROM event_definitions WHERE id = 'a'"), base + 1);
  }
}

}  // namespace
}  // namespace vesk::db
