// The definitions service over a real store: views and their statuses, the stored form of an
// input, the managed rules, revisions, globals, and the start-up sync of shipped definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_writer.h"
#include "db/errors.h"
#include "eventing/catalog.h"
#include "eventing/definitions.h"
#include "eventing/managed_definitions.h"
#include "eventing/script_compile.h"
#include "service_fixture.h"
#include "support/outside_connection.h"

namespace vesk::eventing {

using script::InitScriptBuiltins;

namespace {

using testing::ServiceTest;

TEST(DefinitionViewTest, StatusPrecedenceRunnableAndCanDelete) {
  InitScriptBuiltins();
  const std::vector<CatalogItem> catalog = ShippedCatalog();
  // The first rows carry several conditions at once, so that the status shows which one wins: an
  // unknown type before retired, retired before an invalid script. The last row has a key in
  // another case with blanks around it and still finds its type.
  struct Case {
    std::string key;
    bool retired;
    std::string script;
    bool enabled;
    std::string source;
    std::string status;
    // A row with source "QOR" can be deleted once it is retired, but not merely because its script
    // is invalid. The rows with source "USER" can be deleted in either state shown.
    bool can_delete;
  };
  const Case cases[] = {
      {"no.such.type", true, "log(", true, "QOR", "unknown_event_type", true},
      {"player.join", true, "log(", true, "QOR", "retired", true},
      {"player.join", false, "log(", true, "QOR", "invalid_script", false},
      {"player.join", false, "log(\"hi\")", true, "USER", "ready", true},
      {" PLAYER.JOIN ", false, "log(\"hi\")", false, "USER", "disabled", true},
  };
  for (const Case& c : cases) {
    db::EventDefinition d = db::NewUserEventDefinition();
    d.event_type_key = c.key;
    d.retired_unsupported = c.retired;
    d.script = c.script;
    d.enabled = c.enabled;
    d.source = c.source;
    EventDefinitionView view = BuildDefinitionView(d, catalog, nullptr);
    EXPECT_EQ(view.status, c.status) << c.key << " " << c.script;
    // Only "ready" is runnable, so each other status also means that the script does not run.
    EXPECT_EQ(view.runnable, c.status == "ready") << c.status;
    EXPECT_EQ(view.can_delete, c.can_delete) << c.status;
    EXPECT_EQ(view.event_type_exists, c.status != "unknown_event_type");
  }
}

TEST(DefinitionViewTest, SlugsFitARequestPath) {
  struct Case {
    std::string key, name, slug;
  };
  // Key and name are joined with a dash, then lower-cased, and characters that do not fit become
  // one dash each. " player.join " and " Welcome " give three dashes: a blank, the joining dash
  // and a blank; the outer blanks vanish. The two-byte letter in the fifth row is one character
  // and so one dash, which stays at the end. Underscores are kept.
  const Case cases[] = {
      {"player.join", "Welcome Message", "player-join-welcome-message"},
      {" player.join ", " Welcome ", "player-join---welcome"},
      {"", "", "event"},
      {"player.join", "a/b", "player-join-a-b"},
      {"player.join", "caf\xC3\xA9", "player-join-caf-"},
      {"player.join", "x\ty\x01z", "player-join-x-y-z"},
      {"Player.Chat", "Under_score", "player-chat-under_score"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefinitionSlug(c.key, c.name), c.slug) << c.name;
  }
  // The id holds the time in nanoseconds and the slug. The same key and name at the same instant
  // would give the same id, so tests that create equal definitions must move the clock.
  EXPECT_EQ(RandomDefinitionID("player.join", "Hi", FromUnixNanos(42)), "evtdef-42-player-join-hi");
}

TEST_F(ServiceTest, CreateNormalisesScriptAndVersionAndStoresInvalidScriptsDisabled) {
  EventDefinitionView v =
      Create(Input(" Greeter ", "player.join", "\r\n\n log(\"a\")\r\nlog(\"b\")\n \n"));
  // The two blank lines before the first statement stay as empty lines: line numbers stay those
  // of the text as sent.
  EXPECT_EQ(v.definition.script, "\n\nlog(\"a\")\nlog(\"b\")");
  EXPECT_EQ(v.definition.name, "Greeter");
  EXPECT_EQ(v.definition.revision, 1);
  EXPECT_EQ(v.definition.source, "USER");
  EXPECT_EQ(v.definition.last_execution_status, "never");
  EXPECT_EQ(v.status, "ready");
  EXPECT_TRUE(v.definition.id.starts_with("evtdef-")) << v.definition.id;
  // The name is trimmed before the id is made of it.
  EXPECT_TRUE(v.definition.id.ends_with("-player-join-greeter")) << v.definition.id;
  // What is read back from the store must equal what the call returned, so the text is normalised
  // before it is written.
  EXPECT_EQ(Stored(v.definition.id).script, "\n\nlog(\"a\")\nlog(\"b\")");

  // The stored form of an input as it stands: the id from the untrimmed name, a script that
  // does not validate stored disabled, a type the catalogue does not know kept.
  const std::vector<CatalogItem> catalog = ShippedCatalog();
  // Calls the conversion directly, without the trimming that a create does first.
  const db::EventDefinition raw = DefinitionFromInput(
      "", clock_->Now(), Input(" Greeter ", "player.join", "log(1)"), catalog, nullptr);
  // The blank before the name becomes a dash after the joining one, hence two dashes here and one
  // in the id above.
  EXPECT_TRUE(raw.id.ends_with("-player-join--greeter")) << raw.id;
  EXPECT_EQ(raw.name, "Greeter");
  const db::EventDefinition bad = DefinitionFromInput(
      "b", clock_->Now(), Input("Bad", "player.join", "log(", true), catalog, nullptr);
  // Enabled was asked for, but a script that does not validate is stored disabled.
  EXPECT_FALSE(bad.enabled);
  const EventDefinitionView bad_view = BuildDefinitionView(bad, catalog, nullptr);
  // The row is disabled as well, yet the view names the cause: an invalid script goes before
  // "disabled".
  EXPECT_EQ(bad_view.status, "invalid_script");
  EXPECT_FALSE(bad_view.runnable);
  EXPECT_FALSE(bad_view.validation.diagnostics.empty());
  const EventDefinitionView unknown = BuildDefinitionView(
      DefinitionFromInput("u", clock_->Now(), Input("U", "no.such.type", "log(\"x\")"), catalog,
                          nullptr),
      catalog, nullptr);
  EXPECT_EQ(unknown.status, "unknown_event_type");
  EXPECT_FALSE(unknown.event_type_exists);
  // Name and category come from the catalogue item, so without one they are absent rather than
  // blank.
  EXPECT_FALSE(unknown.event_type_display_name.has_value());
  EXPECT_FALSE(unknown.event_type_category.has_value());
}

TEST_F(ServiceTest, VersionsMapToNS1AndOtherTextsStay) {
  // A blank version and the old name in any case are stored as NS.v1. Any other text is stored as
  // given, even "ns.V1" with its different case, and does not keep the definition from being
  // ready.
  const std::pair<std::string, std::string> cases[] = {
      {"", "NS.v1"},        {"   ", "NS.v1"},   {"qor5.v2", "NS.v1"},
      {"QOR5.V2", "NS.v1"}, {"ns.V1", "ns.V1"}, {"other.v9", "other.v9"}};
  for (const auto& [given, stored] : cases) {
    EventDefinitionInput in = Input("V", "player.join", "log(\"x\")");
    in.script_version = given;
    clock_->Advance(std::chrono::milliseconds(1));  // a fresh id: it carries the time
    EventDefinitionView v = Create(in);
    EXPECT_EQ(v.definition.script_version, stored) << given;
    EXPECT_EQ(Stored(v.definition.id).script_version, stored) << given;
    EXPECT_EQ(v.status, "ready") << given;
  }
}

TEST_F(ServiceTest, ViewJSONHasItsKeysInOrderWithTheOmitRules) {
  EventDefinitionView v = Create(Input("J", "player.join", "log(\"x\")"));
  JSONWriter w;
  WriteJSON(w, v);
  const std::string json = w.Take();
  std::vector<std::string> keys;
  const std::string expected[] = {"id",
                                  "name",
                                  "enabled",
                                  "source",
                                  "eventTypeKey",
                                  "retiredUnsupported",
                                  "order",
                                  "revision",
                                  "description",
                                  "script",
                                  "scriptVersion",
                                  "createdAt",
                                  "updatedAt",
                                  "eventTypeExists",
                                  "eventTypeDisplayName",
                                  "eventTypeCategory",
                                  "status",
                                  "runnable",
                                  "canDelete",
                                  "validation",
                                  "lastExecutionStatus"};
  size_t at = 0;
  for (const std::string& key : expected) {
    // Each search starts where the previous key was found, so a key that is present but too early
    // in the text fails as well. The quotes and the colon keep a key from matching inside a longer
    // one or in a value.
    size_t pos = json.find("\"" + key + "\":", at);
    ASSERT_NE(pos, std::string::npos) << key << " in " << json;
    at = pos;
  }
  // A new definition made by a user has no managed key and has not run yet, so these members are
  // left out instead of written as null.
  EXPECT_EQ(json.find("managedEventKey"), std::string::npos);
  EXPECT_EQ(json.find("lastExecutionAt"), std::string::npos);
  EXPECT_EQ(json.find("lastSuccessfulSummary"), std::string::npos);
}

TEST_F(ServiceTest, UpdateChecksTheRevisionAndAChangeReachesTheNextDispatch) {
  EventDefinitionView v = Create(Input("D", "player.chat", "set global.seen = \"one\""));
  const std::string id = v.definition.id;
  EventDefinitionInput edit = Input("D", "player.chat", "set global.seen = \"two\"");
  // Revision 7 was never reached, as the row is still at 1. The update is refused as a conflict
  // and the stored script stays as it was.
  auto stale = Update(id, 7, false, edit);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().Is(db::kRevisionConflict));
  EXPECT_EQ(Stored(id).script, "set global.seen = \"one\"");

  Candidate c;
  c.key = "player.chat";
  c.tokens = {{"$chat_content", "hi"}, {"$player.name", "Ann"}};
  manager_->DispatchCandidate(Context::Background(), c);  // fills the plan cache
  // The base revision must be the one the caller last read. A successful update raises it by one,
  // from 1 to 2.
  auto updated = Update(id, 1, false, edit);
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ(updated->definition.revision, 2);
  // The plans were cached by the dispatch before the update. If the update did not replace them,
  // this dispatch would run the old script and leave "one" in the global.
  manager_->DispatchCandidate(Context::Background(), c);
  auto globals = manager_->ListScriptGlobals();
  ASSERT_TRUE(globals.has_value());
  // Both scripts set the same name, so the second run overwrites the value instead of adding a
  // global.
  ASSERT_EQ(globals->size(), 1u);
  EXPECT_EQ((*globals)[0].string_value, "two");

  auto missing = Update("nope", 1, false, edit);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(db::kNotFound));
  EXPECT_TRUE(manager_->DeleteDefinition(id).has_value());
  manager_->DispatchCandidate(Context::Background(), c);
  // The second delete finds nothing and says so, rather than succeeding silently.
  EXPECT_TRUE(manager_->DeleteDefinition(id).error().Is(db::kNotFound));
}

TEST_F(ServiceTest, ManagedDefinitionsOnlyChangeEnabledAndOrderUnlessOverridden) {
  ASSERT_TRUE(manager_->SyncManagedDefinitions().has_value());
  auto all = manager_->ListDefinitions();
  ASSERT_TRUE(all.has_value());
  auto it = std::find_if(all->begin(), all->end(), [](const EventDefinitionView& v) {
    return v.definition.managed_event_key == "vesk.player_join.default_logger";
  });
  ASSERT_NE(it, all->end());
  // A copy of the row as first read. Its revision stays at the original value while the stored one
  // rises, which is why the later calls pass row.revision + 1.
  const db::EventDefinition row = it->definition;
  EXPECT_FALSE(it->can_delete);

  // Repeats the stored content field by field. The update compares it with the row, and a
  // difference other than in enabled or order is refused unless the override is given.
  EventDefinitionInput same;
  same.name = row.name;
  same.event_type_key = row.event_type_key;
  same.description = row.description;
  same.script = row.script;
  same.script_version = row.script_version;
  same.enabled = true;
  same.order = 0;
  auto enabled = Update(row.id, row.revision, false, same);
  ASSERT_TRUE(enabled.has_value()) << enabled.error().message();
  EXPECT_TRUE(enabled->definition.enabled);
  EXPECT_EQ(enabled->definition.source, "QOR");
  // Enabling a managed row is a permitted change and does not mark its content as overridden.
  EXPECT_FALSE(enabled->definition.managed_override);

  EventDefinitionInput changed = same;
  changed.description = "mine now";
  auto refused = Update(row.id, row.revision + 1, false, changed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "managed event definitions only allow enabled and order changes");
  // The refused call wrote nothing: the revision has risen once, from the enabling, and not a
  // second time.
  EXPECT_EQ(Stored(row.id).revision, row.revision + 1);

  // The third argument allows the content to differ. The row is then marked as overridden, and
  // that mark makes the next sync leave the text alone.
  auto overridden = Update(row.id, row.revision + 1, true, changed);
  ASSERT_TRUE(overridden.has_value()) << overridden.error().message();
  EXPECT_TRUE(Stored(row.id).managed_override);
  EXPECT_EQ(Stored(row.id).description, "mine now");

  // An override does not lift the ban on deleting; only retirement does, as the end of the test
  // shows.
  EXPECT_EQ(manager_->DeleteDefinition(row.id).error().message(),
            "managed event definitions cannot be deleted");
  // The overridden content survives a sync.
  ASSERT_TRUE(manager_->SyncManagedDefinitions().has_value());
  EXPECT_EQ(Stored(row.id).description, "mine now");
  // Sets the flag directly in the table, because the service sets it only for rows that no longer
  // ship, and this one does.
  Exec("UPDATE event_definitions SET retired_unsupported = 1 WHERE id = '" + row.id + "'");
  EXPECT_TRUE(manager_->DeleteDefinition(row.id).has_value());
}

TEST_F(ServiceTest, GlobalsAreListedWithTheirKindAndUnset) {
  auto st = db::ExecuteEventScriptGlobals(*store_, "", clock_->Now(),
                                          [](db::EventScriptGlobalScope& scope) -> Status {
                                            // The kind says which one of the value members counts;
                                            // the view fills that one and leaves the others
                                            // without a value.
                                            db::EventScriptGlobalValue n;
                                            n.kind = "number";
                                            n.number_value = 2.5;
                                            scope.Set("count", n);
                                            db::EventScriptGlobalValue s;
                                            s.kind = "string";
                                            s.string_value = "Ann";
                                            scope.Set("who", s);
                                            return {};
                                          });
  ASSERT_TRUE(st.has_value());
  auto globals = manager_->ListScriptGlobals();
  ASSERT_TRUE(globals.has_value());
  ASSERT_EQ(globals->size(), 2u);
  const EventScriptGlobalView& count = (*globals)[0];
  EXPECT_EQ(count.name, "count");
  EXPECT_EQ(count.number_value, 2.5);
  // The text form of the number, with no padding zeros.
  EXPECT_EQ(count.display_value, "2.5");
  EXPECT_FALSE(count.string_value.has_value());
  EXPECT_FALSE(count.bool_value.has_value());
  // The write above named no definition, so the view has none either and the JSON leaves the key
  // out.
  EXPECT_FALSE(count.updated_by_event_definition_id.has_value());
  JSONWriter w;
  WriteJSON(w, count);
  EXPECT_EQ(w.Take().find("updatedByEventDefinitionId"), std::string::npos);

  // The name is trimmed before it is checked, so blanks alone are refused.
  EXPECT_EQ(manager_->UnsetScriptGlobal("  ").error().message(),
            "global variable name is required");
  // Removing a name that does not exist is a success, unlike deleting a definition that does not
  // exist.
  EXPECT_TRUE(manager_->UnsetScriptGlobal("never-there").has_value());
  EXPECT_TRUE(manager_->UnsetScriptGlobal(" who ").has_value());
  // Only "count" is left: the blanks around "who" were trimmed before the lookup.
  EXPECT_EQ(manager_->ListScriptGlobals()->size(), 1u);
}

// ---- The start-up sync of the shipped definitions.

std::vector<db::EventDefinition> Managed(const std::vector<db::EventDefinition>& all) {
  std::vector<db::EventDefinition> out;
  for (const db::EventDefinition& d : all) {
    if (d.source == "QOR") out.push_back(d);
  }
  return out;
}

TEST_F(ServiceTest, FirstSyncCreatesTheShippedRowsAndASecondWritesNothing) {
  ASSERT_TRUE(manager_->SyncManagedDefinitions().has_value());
  auto first = db::ListEventDefinitions(*store_);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(Managed(*first).size(), 7u);
  for (const ManagedEventDefinition& row : ManagedDefinitions()) {
    // Looks each row up by its managed key, as the listing need not follow the order of the
    // shipped table.
    auto it = std::find_if(first->begin(), first->end(), [&](const db::EventDefinition& d) {
      return d.managed_event_key == row.key;
    });
    ASSERT_NE(it, first->end()) << row.key;
    EXPECT_EQ(it->revision, 1);
    EXPECT_EQ(it->name, row.name);
    EXPECT_EQ(it->script, row.script);
    // The shipped default applies when the row is first created; a later choice by the operator is
    // kept, as the next test shows.
    EXPECT_EQ(it->enabled, row.enabled_by_default) << row.key;
  }
  ASSERT_TRUE(manager_->SyncManagedDefinitions().has_value());
  auto second = db::ListEventDefinitions(*store_);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), first->size());
  for (size_t i = 0; i < first->size(); ++i) {
    // A rewrite would show here, since repairing a row raises its revision. An unchanged row must
    // therefore be recognised and skipped.
    EXPECT_EQ((*second)[i].revision, (*first)[i].revision) << (*first)[i].name;
    EXPECT_EQ((*second)[i].updated_at, (*first)[i].updated_at);
  }
}

TEST_F(ServiceTest, SyncKeepsOperatorChoicesResetsDriftAndRetiresUnshippedKeys) {
  // Created before the sync, so it holds place 0 in its type and the shipped row lands behind it
  // at 1.
  EventDefinitionView own = Create(Input("Mine", "player.join", "log(\"mine\")"));
  ASSERT_TRUE(manager_->SyncManagedDefinitions().has_value());
  auto all = db::ListEventDefinitions(*store_);
  ASSERT_TRUE(all.has_value());
  db::EventDefinition join, leave;
  for (const db::EventDefinition& d : *all) {
    if (d.managed_event_key == "vesk.player_join.default_logger") join = d;
    if (d.managed_event_key == "vesk.player_leave.default_logger") leave = d;
  }
  EXPECT_EQ(join.sort_order, 1);  // last in its type, after the operator's
  // Row 3 enabled after the operator's; row 4's description edited in the store; an
  // unshipped key.
  EventDefinitionInput enable;
  // The content is the stored one, so no override is needed; only enabled changes and the place
  // stays the same.
  enable.name = join.name;
  enable.event_type_key = join.event_type_key;
  enable.description = join.description;
  enable.script = join.script;
  enable.enabled = true;
  enable.order = join.sort_order;
  auto moved = Update(join.id, join.revision, false, enable);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  // Changes the text behind the service's back: the revision stays at 1 and the override mark is
  // not set, which is what makes this drift and not an operator's choice.
  Exec("UPDATE event_definitions SET description = 'edited' WHERE id = '" + leave.id + "'");
  db::EventDefinition extra = db::NewUserEventDefinition();
  extra.id = "extra";
  extra.name = "Old one";
  extra.source = "QOR";
  // A managed key that the shipped table does not contain, on an enabled row, so that the sync has
  // to retire it.
  extra.managed_event_key = "vesk.retired.example";
  extra.event_type_key = "player.join";
  extra.enabled = true;
  extra.script = "log(\"old\")";
  extra.script_version = "NS.v1";
  extra.sort_order = 5;
  extra.created_at = clock_->Now();
  ASSERT_TRUE(db::CreateEventDefinition(*store_, extra).has_value());

  const db::EventDefinition join_before = Stored(join.id);
  const db::EventDefinition own_before = Stored(own.definition.id);
  ASSERT_TRUE(manager_->SyncManagedDefinitions().has_value());
  const db::EventDefinition join_after = Stored(join.id);
  EXPECT_TRUE(join_after.enabled);
  EXPECT_EQ(join_after.sort_order, 1);
  // Enabled and the place belong to the operator. A difference there is not drift, so the row is
  // not written at all.
  EXPECT_EQ(join_after.revision, join_before.revision);
  const db::EventDefinition leave_after = Stored(leave.id);
  EXPECT_EQ(leave_after.description, "Logs player leaves from Quento.");
  // The repair is an ordinary write: it restores the shipped text and raises the revision from 1
  // to 2.
  EXPECT_EQ(leave_after.revision, 2);
  const db::EventDefinition extra_after = Stored("extra");
  // The row is marked and switched off instead of removed, so the operator can still see it and
  // delete it.
  EXPECT_TRUE(extra_after.retired_unsupported);
  EXPECT_FALSE(extra_after.enabled);
  const db::EventDefinition own_after = Stored(own.definition.id);
  EXPECT_EQ(own_after.revision, own_before.revision);
  EXPECT_EQ(own_after.script, own_before.script);

  auto views = manager_->ListDefinitions();
  ASSERT_TRUE(views.has_value());
  for (const EventDefinitionView& v : *views) {
    // The view is searched by id, as the listing also holds the operator's row and the other
    // shipped ones.
    if (v.definition.id != "extra") continue;
    EXPECT_EQ(v.status, "retired");
    EXPECT_TRUE(v.can_delete);
  }
  EXPECT_TRUE(manager_->DeleteDefinition("extra").has_value());
}

TEST_F(ServiceTest, SyncRetiresRowsOfAMissingTypeAndAReturnKeepsThemDisabled) {
  ASSERT_TRUE(manager_->SyncManagedDefinitions().has_value());
  // The shipped catalogue always has the type, so a record of the row is compared against a
  // catalogue without it.
  std::vector<CatalogItem> catalog = ShippedCatalog();
  std::erase_if(catalog, [](const CatalogItem& item) { return item.key == "mod.ready"; });
  const ManagedEventDefinition row = ManagedDefinitions()[0];
  // Both flags are passed as true, yet the record comes out disabled: a type missing from the
  // catalogue forces it to be retired and off.
  db::EventDefinition retired = ManagedDefinitionRecord("x", 0, true, true, clock_->Now(),
                                                        clock_->Now(), row, catalog, nullptr);
  EXPECT_TRUE(retired.retired_unsupported);
  EXPECT_FALSE(retired.enabled);
  EXPECT_EQ(retired.source, "QOR");
  EXPECT_EQ(retired.managed_event_key, row.key);
  db::EventDefinition back = ManagedDefinitionRecord("x", 0, false, false, clock_->Now(),
                                                     clock_->Now(), row, ShippedCatalog(), nullptr);
  // A retired record does not match one whose type is known again, so a sync sees a difference.
  // The new record stays disabled: the return of the type does not switch the row on.
  EXPECT_FALSE(ManagedDefinitionMatches(retired, back));
  EXPECT_FALSE(back.enabled);
  db::EventDefinition same = back;
  // The comparison ignores the revision and the blanks around the managed key. If the revision
  // counted, a row that had ever been updated would look different at each sync.
  same.revision = 9;
  same.managed_event_key = "  " + row.key + " ";
  EXPECT_TRUE(ManagedDefinitionMatches(back, same));
}

// The plan ids of a type in run order, as the cache holds them.
std::vector<std::string> PlanIDs(Manager& m, std::string_view key) {
  std::vector<std::string> ids;
  std::optional<ExecutionPlans> plans = m.CachedExecutionPlans(key);
  EXPECT_TRUE(plans.has_value());
  // The first star opens the optional and the second follows the pointer to the list.
  if (plans) {
    for (const CompiledDefinitionPlan& p : **plans) ids.push_back(p.definition->id);
  }
  return ids;
}

TEST_F(ServiceTest, ASaveReadsTheCatalogueOnceAndCompilesOnceHoweverManyDefinitionsExist) {
  // Odd numbers go to player.chat and even ones to player.join, 20 definitions each.
  for (int i = 0; i < 40; ++i) {
    Create(Input("D" + std::to_string(i), i % 2 ? "player.chat" : "player.join",
                 "set global.n = " + std::to_string(i)));
  }
  // The creates above have already moved both counters, so the checks use the difference from
  // here.
  const uint64_t reads = manager_->CatalogReadsForTesting();
  const uint64_t compiles = EventScriptCompileCount();
  EventDefinitionView v = Create(Input("Last", "player.chat", "set global.last = 1"));
  EXPECT_EQ(manager_->CatalogReadsForTesting() - reads, 1u);
  EXPECT_EQ(EventScriptCompileCount() - compiles, 1u);

  // An update that moves it to another type and to the front: again one of each.
  EventDefinitionInput moved = Input("Last", "PLAYER.JOIN", "set global.last = 2");
  auto updated = Update(v.definition.id, 1, false, moved);
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  // The key was given in upper case; the definition holds the spelling of the catalogue, which is
  // also the one the plans are looked up by.
  EXPECT_EQ(updated->definition.event_type_key, "player.join");
  EXPECT_EQ(manager_->CatalogReadsForTesting() - reads, 2u);
  EXPECT_EQ(EventScriptCompileCount() - compiles, 2u);
  ASSERT_TRUE(
      manager_->DeleteDefinition(Create(Input("X", "player.chat", "log(\"x\")")).definition.id)
          .has_value());
  // The create and the delete together add one to each counter, so the delete reads no catalogue
  // and compiles nothing.
  EXPECT_EQ(manager_->CatalogReadsForTesting() - reads, 3u);
  EXPECT_EQ(EventScriptCompileCount() - compiles, 3u);

  // The plans kept in step are those a full rebuild makes.
  const std::vector<std::string> chat = PlanIDs(*manager_, "player.chat");
  const std::vector<std::string> join = PlanIDs(*manager_, "player.join");
  EXPECT_EQ(chat.size(), 20u);
  EXPECT_EQ(join.size(), 21u);
  ASSERT_TRUE(manager_->RefreshExecutionCache().has_value());
  EXPECT_EQ(PlanIDs(*manager_, "player.chat"), chat);
  EXPECT_EQ(PlanIDs(*manager_, "player.join"), join);

  // And the next dispatch runs the new script.
  Candidate c;
  c.key = "player.join";
  c.tokens = {{"$player.name", "Ann"}};
  manager_->DispatchCandidate(Context::Background(), c);
  auto globals = manager_->ListScriptGlobals();
  ASSERT_TRUE(globals.has_value());
  bool seen = false;
  for (const EventScriptGlobalView& g : *globals) {
    // The create would have set this global to 1 and the update sets it to 2, so the value tells
    // which script ran.
    if (g.name == "last") seen = g.number_value == 2.0;
  }
  EXPECT_TRUE(seen);
}

// The plans of a type in run order as the cache holds them, one line each.
std::vector<std::string> PlanRows(Manager& m, std::string_view key) {
  std::vector<std::string> rows;
  std::optional<ExecutionPlans> plans = m.CachedExecutionPlans(key);
  EXPECT_TRUE(plans.has_value());
  if (!plans) return rows;
  for (const CompiledDefinitionPlan& p : **plans) {
    const db::EventDefinition& d = *p.definition;
    // Each line also carries place, revision, text and the results of validating and compiling, so
    // plans with the right ids but old content still differ.
    rows.push_back(d.id + " order=" + std::to_string(d.sort_order) +
                   " enabled=" + std::to_string(d.enabled) + " rev=" + std::to_string(d.revision) +
                   " name=" + d.name + " script=" + d.script + " version=" + d.script_version +
                   " ok=" + std::to_string(p.validation.ok) +
                   " compiled=" + std::to_string(p.compiled != nullptr));
  }
  return rows;
}

TEST_F(ServiceTest, ACreateAtTheEndReadsNoListAndWritesOneRow) {
  for (int i = 0; i < 30; ++i) {
    // Every third definition is disabled: 10 of the 30, which leaves 20 that get a plan.
    EventDefinitionInput in =
        Input("D" + std::to_string(i), "player.chat", "set global.n = 1", i % 3 != 0);
    in.order = i;
    Create(in);
  }
  for (bool enabled : {true, false}) {
    EventDefinitionInput in = Input(enabled ? "On" : "Off", "player.chat", "log(\"x\")", enabled);
    // Far past the end. The place is cut to the next free one, 30 for the first create and 31 for
    // the second, so the numbering has no gap.
    in.order = 1000;
    const uint64_t lists = manager_->PlanListReadsForTesting();
    const int64_t changes = store_->LastStamp().changes;
    EventDefinitionView v = Create(in);
    EXPECT_EQ(manager_->PlanListReadsForTesting(), lists);
    // One changed row means that the neighbours' places were not written again. That holds only
    // for a create at the end; one in the middle has to shift those behind it.
    EXPECT_EQ(store_->LastStamp().changes - changes, 1);
    EXPECT_EQ(v.definition.sort_order, enabled ? 30 : 31);
  }
  const std::vector<std::string> kept = PlanRows(*manager_, "player.chat");
  // The 20 enabled ones and "On". "Off" is stored but gets no plan, as disabled definitions are
  // not in the cache.
  EXPECT_EQ(kept.size(), 21u);
  ASSERT_TRUE(manager_->RefreshExecutionCache().has_value());
  EXPECT_EQ(PlanRows(*manager_, "player.chat"), kept);
}

// A seeded mix of creates anywhere in a type (enabled or not), moves, retyping updates and
// deletes: after every step the kept plans are those a rebuild from the file makes, and no
// create read a list.
TEST_F(ServiceTest, KeptPlansEqualAFullRebuildAfterAMixOfChanges) {
  // A second manager on the same store that is rebuilt from it after each step. manager_ itself is
  // never refreshed in this test, so its plans come only from the step-by-step changes.
  std::shared_ptr<Manager> fresh = NewManager(store_);
  const std::string types[] = {"player.chat", "player.join"};
  // The seed is fixed, so a failing step can be reached again by running the same build.
  std::mt19937 rng(20261216);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  struct Live {
    std::string id;
    int64_t revision;
  };
  std::vector<Live> live;
  for (int step = 0; step < 150; ++step) {
    // The clock moves in about one step of three, so several definitions share a creation time.
    // Their ids still differ, because the step number is part of the name.
    if (pick(3) == 0) clock_->Advance(std::chrono::milliseconds(250));
    EventDefinitionInput in = Input("d" + std::to_string(step), types[pick(2)],
                                    "set global.n = " + std::to_string(step), pick(4) != 0);
    // The range grows with the number of rows and reaches past the end of a type. With 10 live
    // definitions the place is between 0 and 7, while a type holds about five.
    in.order = static_cast<int64_t>(pick(live.size() / 2 + 3));
    // With fewer than four rows only creates are made, so updates and deletes have something to
    // choose from. After that 0 to 4 is a create, 5 to 7 an update and 8 or 9 a delete.
    const size_t op = live.size() < 4 ? 0 : pick(10);
    if (op < 5) {
      const uint64_t lists = manager_->PlanListReadsForTesting();
      EventDefinitionView v = Create(in);
      ASSERT_FALSE(v.definition.id.empty()) << "step " << step;
      live.push_back({v.definition.id, v.definition.revision});
      EXPECT_EQ(manager_->PlanListReadsForTesting(), lists) << "step " << step;
    } else if (op < 8) {
      Live& target = live[pick(live.size())];
      auto updated = Update(target.id, target.revision, false, in);
      ASSERT_TRUE(updated.has_value()) << "step " << step << ": " << updated.error().message();
      // The next update of this row must give the new revision. Only the row's own updates are
      // recorded here, so shifting it to make room for another must not raise its revision, or a
      // later update would be refused as a conflict.
      target.revision = updated->definition.revision;
    } else {
      const size_t at = pick(live.size());
      ASSERT_TRUE(manager_->DeleteDefinition(live[at].id).has_value()) << "step " << step;
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ASSERT_TRUE(fresh->RefreshExecutionCache().has_value());
    for (const std::string& type : types) {
      // Both types are compared after each step, since an update can move a definition from one to
      // the other and has to change both lists.
      ASSERT_EQ(PlanRows(*manager_, type), PlanRows(*fresh, type)) << "step " << step;
    }
  }
}

// Another connection (to the engine, another process) committed since the plans were built:
// the next create takes every type from the file as it now is.
TEST_F(ServiceTest, ACreateAfterAnOutsideCommitRebuildsFromTheFile) {
  EventDefinitionView chat = Create(Input("A", "player.chat", "set global.a = 1"));
  EventDefinitionView join = Create(Input("B", "player.join", "set global.b = 1"));
  {
    // The block ends this connection before the manager writes again. Both changes go past the
    // manager, so its cached plans are out of date for both types.
    vesk::testing::OutsideConnection other(DbPath());
    other.Exec("UPDATE event_definitions SET enabled = 0 WHERE id = '" + chat.definition.id + "'");
    other.Exec("UPDATE event_definitions SET script = 'set global.b = 2' WHERE id = '" +
               join.definition.id + "'");
  }
  const uint64_t lists = manager_->PlanListReadsForTesting();
  EventDefinitionView c = Create(Input("C", "player.chat", "set global.c = 1"));
  // One read of the list serves all types; it is not repeated for each.
  EXPECT_EQ(manager_->PlanListReadsForTesting() - lists, 1u);
  // The first definition is gone because it was disabled from outside. Adding only the new plan to
  // the old list would have kept it.
  EXPECT_EQ(PlanIDs(*manager_, "player.chat"), std::vector<std::string>{c.definition.id});
  std::optional<ExecutionPlans> plans = manager_->CachedExecutionPlans("player.join");
  ASSERT_TRUE(plans.has_value());
  ASSERT_EQ((*plans)->size(), 1u);
  // The create was for player.chat, yet the plan of player.join shows the outside change too.
  EXPECT_EQ((*plans)->front().definition->script, "set global.b = 2");
}

TEST_F(ServiceTest, SaveRefusalsAreSentinelsWithTheFieldErrors) {
  struct Case {
    std::string name;
    EventDefinitionInput input;
    bool is_update;
    // The complete set of expected errors, as all fields are checked in one go. An empty set
    // stands for the script case, where the message comes from the script check and only the
    // field's name is compared.
    DefinitionFieldErrors errors;
  };
  EventDefinitionInput internal = Input("N", "player.join", "log(\"x\")");
  EventDefinitionInput negative = internal;
  negative.order = -1;
  const Case cases[] = {
      {"blank",
       Input(" ", " ", " "),
       false,
       {{"name", "name is required"},
        {"eventTypeKey", "event type is required"},
        {"script", "script is required"}}},
      {"unknown type",
       Input("N", "no.such.type", "log(\"x\")"),
       false,
       {{"eventTypeKey", "event type is not recognized"}}},
      {"order and base revision",
       negative,
       true,
       {{"order", "order must be zero or greater"}, {"baseRevision", "base revision is required"}}},
      {"script", Input("N", "player.join", "log("), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No definition has the id "x". The field errors are reported all the same, so the input is
    // checked before the row is looked up.
    auto saved = c.is_update ? manager_->UpdateDefinition("x", c.input, false, AllGranted())
                             : manager_->CreateDefinition(c.input, AllGranted());
    ASSERT_FALSE(saved.has_value());
    ASSERT_TRUE(saved.error().Is(kEventDefinitionInvalid));
    // The error carries the field errors as a value next to the sentinel, so a caller can test the
    // kind first and then read the details.
    const auto* errors = saved.error().As<DefinitionFieldErrors>();
    ASSERT_NE(errors, nullptr);
    if (c.errors.empty()) {
      EXPECT_EQ(errors->size(), 1u);
      EXPECT_TRUE(errors->contains("script"));
    } else {
      EXPECT_EQ(*errors, c.errors);
    }
  }

  // Enabled, the caller must hold what the script needs; disabled, nothing is checked.
  script::PermissionGrants no_console = [](std::string_view p) { return p != "console.command"; };
  EventDefinitionInput rcon = Input("R", "player.join", "rcon(\"save\")");
  auto refused = manager_->CreateDefinition(rcon, no_console);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(script::kScriptCapabilityForbidden));
  // The same caller may store the same script when it is switched off.
  rcon.enabled = false;
  EXPECT_TRUE(manager_->CreateDefinition(rcon, no_console).has_value());
  auto all = manager_->ListDefinitions();
  ASSERT_TRUE(all.has_value());
  // Only the disabled definition was stored; none of the refused saves left a row behind.
  EXPECT_EQ(all->size(), 1u);
}
}  // namespace
}  // namespace vesk::eventing
