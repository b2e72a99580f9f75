// The reusable-functions service over a real store: names from the header, the checks that
// refuse a function (with its validation), usage and breakage reports, and the capability
// analyses of definitions and functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/errors.h"
#include "db/scheduled_tasks.h"
#include "script/functions.h"
#include "service_fixture.h"

namespace vesk::eventing {

using script::EventScriptDiagnostic;
using script::EventScriptValidationResult;
using script::kScriptCapabilityForbidden;
using script::PermissionGrants;
using script::ScriptCapability;
using script::ScriptCapabilityAnalysis;

namespace {

using testing::ServiceTest;

// Keeps each diagnostic's message in reported order and drops its other fields. Comparing the
// whole vector therefore also fails on an extra, missing or reordered diagnostic.
std::vector<std::string> Messages(const EventScriptValidationResult& v) {
  std::vector<std::string> out;
  for (const EventScriptDiagnostic& d : v.diagnostics) out.push_back(d.message);
  return out;
}

// The validation a refused save carries, or null.
const EventScriptValidationResult* Refused(const Result<ScriptFunctionView>& saved) {
  // A successful result never reaches error(), so a save that went through by mistake gives null
  // here. Callers assert non-null before they dereference.
  return saved ? nullptr : saved.error().As<EventScriptValidationResult>();
}

// Flattens each usage to "kind:name", for example "function:wrapper", and keeps the order, so the
// expectations below pin the order of the report as well as its members.
std::vector<std::string> Names(const std::vector<ScriptFunctionUsage>& usage) {
  std::vector<std::string> out;
  for (const ScriptFunctionUsage& u : usage) out.push_back(u.kind + ":" + u.name);
  return out;
}

// The given name only has to match the header ignoring case: "Greet" is accepted for greet, and
// the header's spelling is what gets stored.
TEST_F(ServiceTest, FunctionTakesItsNameFromTheHeader) {
  ScriptFunctionInput in;
  in.name = "Greet";
  in.enabled = true;
  in.description = "  says hi ";
  // The line endings are mixed on purpose: the header line ends in CRLF and the body line in LF,
  // and the signature must still come out without a stray carriage return.
  in.script = "function greet(name, greeting)\r\n  return greeting + name\r\nend\n";
  auto r = manager_->CreateScriptFunction(in, AllGranted());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->function.name, "greet");
  EXPECT_EQ(r->function.description, "says hi");
  EXPECT_EQ(r->function.revision, 1);
  EXPECT_EQ(r->signature, "greet(name, greeting)");
  EXPECT_EQ(r->parameters, (std::vector<std::string>{"name", "greeting"}));
  EXPECT_TRUE(r->validation.ok);
  EXPECT_FALSE(r->broke.has_value());
  EXPECT_EQ(r->function.id.size(), 36u);

  // Only the name changes, so the body still defines greet, which is already stored. The mismatch
  // is what gets reported, not a duplicate name, so that check comes before the store sees the
  // row.
  in.name = "hello";
  auto mismatch = manager_->CreateScriptFunction(in, AllGranted());
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().Is(kReusableFunctionInvalid));
  ASSERT_NE(Refused(mismatch), nullptr);
  EXPECT_EQ(
      Messages(*Refused(mismatch)),
      std::vector<std::string>{"the script defines \"greet\" but the function is named \"hello\""});
}

TEST_F(ServiceTest, FunctionChecksRefuseBuiltinNamesRecursionDuplicatesAndOtherVersions) {
  // No name is given, so there is nothing to disagree with the header, and the refusal can only
  // come from the header's name being a built-in.
  ScriptFunctionInput trim;
  trim.script = "function trim(x)\n  return x\nend";
  auto builtin = manager_->CreateScriptFunction(trim, AllGranted());
  EXPECT_TRUE(builtin.error().Is(kReusableFunctionInvalid));
  ASSERT_NE(Refused(builtin), nullptr);
  EXPECT_EQ(Messages(*Refused(builtin)),
            std::vector<std::string>{"trim is a built-in function name and cannot be reused"});

  // These two are valid as stored: fa calls fb, and fb calls nothing. The update below makes fb
  // call fa, which closes the chain into a loop.
  CreateFunction("function fb(x)\n  return x\nend");
  CreateFunction("function fa(x)\n  return fb(x)\nend");
  auto listed = manager_->ListScriptFunctions();
  ASSERT_TRUE(listed.has_value());
  // fb was created first but is read at index 1, so this relies on the list putting fa before fb
  // rather than following creation order.
  const std::string fb_id = (*listed)[1].function.id;
  ScriptFunctionInput loop;
  loop.name = "fb";
  loop.enabled = true;
  loop.script = "function fb(x)\n  return fa(x)\nend";
  // Creation gave fb revision 1. A matching base gets the update past the revision checks, so the
  // recursion check is the one that answers.
  loop.base_revision = 1;
  auto recursion = manager_->UpdateScriptFunction(fb_id, loop, AllGranted());
  EXPECT_TRUE(recursion.error().Is(kReusableFunctionInvalid));
  const EventScriptValidationResult* loop_check = Refused(recursion);
  ASSERT_NE(loop_check, nullptr);
  ASSERT_EQ(loop_check->diagnostics.size(), 1u);
  EXPECT_NE(loop_check->diagnostics[0].message.find("fb -> fa -> fb"), std::string::npos)
      << loop_check->diagnostics[0].message;

  // FA collides with the stored fa, so names are unique regardless of case. The error is the
  // store's own kind, not kReusableFunctionInvalid.
  ScriptFunctionInput dup;
  dup.script = "function FA(y)\n  return y\nend";
  EXPECT_TRUE(manager_->CreateScriptFunction(dup, AllGranted()).error().Is(db::kDuplicateName));

  ScriptFunctionInput other;
  other.script = "function fc(x)\n  return x\nend";
  other.script_version = "NS.v2";
  EXPECT_TRUE(
      manager_->CreateScriptFunction(other, AllGranted()).error().Is(kReusableFunctionInvalid));
  // The same input through the check alone, which returns the validation directly instead of
  // inside an error. The body is fine, so the version accounts for the single diagnostic.
  EventScriptValidationResult v = manager_->ValidateScriptFunction(other);
  EXPECT_FALSE(v.ok);
  ASSERT_EQ(v.diagnostics.size(), 1u);
  EXPECT_EQ(v.diagnostics[0], (EventScriptDiagnostic{"", 1, 0, "unsupported script version", ""}));
  // With an accepted version the unchanged script passes, and the spaces around the version do not
  // matter.
  other.script_version = " qor5.V2 ";
  EXPECT_TRUE(manager_->ValidateScriptFunction(other).ok);
}

// A save's refusals in their order: the base revision, what an enabled body needs (also under
// a version that is not checked), the stored function, then the script itself.
TEST_F(ServiceTest, AFunctionSaveRefusesInOrder) {
  // Denies whatever permission it is asked about, the opposite of AllGranted().
  const PermissionGrants none = [](std::string_view) { return false; };
  const std::string rcon = "function send_it(c)\n  return rcon(c)\nend";
  struct Case {
    const char* name;
    const char* id;  // null: a create
    int64_t base_revision;
    std::string script;
    std::string version;
    bool granted;
    const ErrorKind* want;
  };
  // Each row breaks several rules at once, and the expected kind shows which check runs first. Row
  // one has no base revision, no grant and an unknown id, and the revision wins. Row two supplies
  // a revision, so the missing grant wins over the unknown id. Row three is granted but
  // unparsable, and the unknown id wins over the script.
  const Case cases[] = {
      {"no base revision", "nobody", 0, rcon, "", false, &kFunctionBaseRevisionRequired},
      {"not granted", "nobody", 1, rcon, "", false, &kScriptCapabilityForbidden},
      {"then the stored function", "nobody", 1, "function (", "", true, &db::kNotFound},
      {"unchecked version still walked", nullptr, 0, rcon, "NS.v2", false,
       &kScriptCapabilityForbidden},
      {"a script that does not parse needs nothing", nullptr, 0, "function (", "", false,
       &kReusableFunctionInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptFunctionInput in;
    // The capability check applies to enabled bodies, so the two forbidden rows depend on this.
    in.enabled = true;
    in.script = c.script;
    in.script_version = c.version;
    in.base_revision = c.base_revision;
    const PermissionGrants& grants = c.granted ? AllGranted() : none;
    auto saved = c.id ? manager_->UpdateScriptFunction(c.id, in, grants)
                      : manager_->CreateScriptFunction(in, grants);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().Is(*c.want)) << saved.error().message();
  }
  // No refused create may leave a row behind.
  auto listed = manager_->ListScriptFunctions();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

TEST_F(ServiceTest, UsageBreakageAndDeletion) {
  const ScriptFunctionView helper = CreateFunction("function helper(x)\n  return x\nend");
  CreateFunction("function wrapper(x)\n  return helper(x)\nend");
  EventDefinitionView on = Create(Input("On", "player.join", "log(helper(\"a\"))"));
  // The call is spelled HELPER, yet the usage report must still find it, so calls match function
  // names ignoring case.
  EventDefinitionInput second = Input("Off", "player.join", "log(HELPER(\"b\"))", false);
  second.order = 1;
  Create(second);
  db::ScheduledTaskUpsertInput task;
  task.name = "Nightly";
  task.script = "if true then\n  log(helper(\"c\"))\nend";
  task.script_version = "NS.v1";
  task.enabled = false;
  task.recurrence_type = "daily";
  task.recurrence_at = "03:00";
  task.recurrence_timezone = "UTC";
  ASSERT_TRUE(db::CreateScheduledTask(*store_, task, clock_->Now()).has_value());

  auto listed = manager_->ListScriptFunctions();
  ASSERT_TRUE(listed.has_value());
  // The list leaves used_by empty even for functions that are in use; the usages are filled in
  // when a single function is fetched.
  for (const ScriptFunctionView& v : *listed) EXPECT_TRUE(v.used_by.empty()) << v.function.name;
  auto got = manager_->GetScriptFunction(helper.function.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Names(got->used_by),
            (std::vector<std::string>{"definition:On", "definition:Off", "scheduledTask:Nightly",
                                      "function:wrapper"}));

  // Name and script stay the same and only enabled changes, so whatever breaks does so because
  // helper can no longer be called.
  ScriptFunctionInput off;
  off.name = "helper";
  off.enabled = false;
  off.script = helper.function.script;
  off.base_revision = 1;
  auto disabled = manager_->UpdateScriptFunction(helper.function.id, off, AllGranted());
  ASSERT_TRUE(disabled.has_value()) << disabled.error().message();
  EXPECT_EQ(disabled->function.revision, 2);
  ASSERT_TRUE(disabled->broke.has_value());
  // Off is missing although it calls helper too, so this report is narrower than used_by above.
  EXPECT_EQ(
      Names(*disabled->broke),
      (std::vector<std::string>{"definition:On", "scheduledTask:Nightly", "function:wrapper"}));
  EXPECT_FALSE((*disabled->broke)[0].diagnostics.empty());
  auto views = manager_->ListDefinitions();
  ASSERT_TRUE(views.has_value());
  for (const EventDefinitionView& v : *views) {
    if (v.definition.id == on.definition.id) {
      EXPECT_EQ(v.status, "invalid_script");
    }
  }

  // The update above moved helper to revision 2, so a base of 1 is now stale and must be refused.
  off.base_revision = 1;
  EXPECT_TRUE(manager_->UpdateScriptFunction(helper.function.id, off, AllGranted())
                  .error()
                  .Is(db::kRevisionConflict));
  // Deletion goes through although callers remain. The broken callers are reported in the log
  // instead of in the result.
  ASSERT_TRUE(manager_->DeleteScriptFunction(helper.function.id).has_value());
  EXPECT_NE(Log().find("eventing: scheduledTask \"Nightly\" no longer validates after a reusable "
                       "function was deleted: line 2: "),
            std::string::npos)
      << Log();
  EXPECT_TRUE(manager_->DeleteScriptFunction(helper.function.id).error().Is(db::kNotFound));
  EXPECT_TRUE(manager_->GetScriptFunction(helper.function.id).error().Is(db::kNotFound));
}

TEST_F(ServiceTest, AStoredFunctionThatNoLongerParsesShowsItsDiagnostics) {
  // The parameter list is never closed. A create through the manager would refuse this body, so
  // the row is written straight to the store.
  db::EventScriptFunction broken;
  broken.id = "broken-1";
  broken.name = "broken";
  broken.enabled = true;
  broken.script = "function broken(x\n  return x\nend";
  broken.script_version = "NS.v1";
  ASSERT_TRUE(db::CreateEventScriptFunction(*store_, broken).has_value());
  // Written past the manager, as an older release left it: read as after a restart.
  manager_->ClearExecutionCache();
  auto view = manager_->GetScriptFunction("broken-1");
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->signature.empty());
  EXPECT_TRUE(view->parameters.empty());
  EXPECT_FALSE(view->validation.ok);
  // The function can still be fetched for display, but the library leaves it out, so nothing can
  // call it.
  EXPECT_EQ(manager_->FunctionLibrary()->size(), 0u);
  EXPECT_NE(Log().find("eventing: reusable function \"broken\" does not parse"), std::string::npos);
}

// The library is parsed once per change and kept for every run, check and preview; a change
// through the manager reads it again. It holds at most kMaxFunctionLibraryBytes of scripts:
// stored functions past that are left out with a log line, so no run compiles or keeps more.
TEST_F(ServiceTest, TheFunctionLibraryIsKeptUntilAChangeAndBounded) {
  CreateFunction("function first(x)\n  return x\nend");
  const auto library = manager_->FunctionLibrary();
  EXPECT_EQ(library->size(), 1u);
  // This compares the handles, not the contents: an equal handle means the same parsed library was
  // returned.
  EXPECT_EQ(manager_->FunctionLibrary(), library);
  CreateFunction("function second(x)\n  return x\nend");
  EXPECT_NE(manager_->FunctionLibrary(), library);
  EXPECT_EQ(manager_->FunctionLibrary()->size(), 2u);

  // Stored past the manager (an older release allowed longer scripts): a body of padding
  // comments, each function a little under 1 MiB: two fit, the third does not.
  const std::string padding(1040000, '#');
  // Each script is 1,040,032 bytes: 17 for the header line, 1,040,000 of padding and 15 for the
  // rest. Two of them plus the small functions (32 and 33 bytes) make 2,080,129, under the limit
  // of 2,097,152; a third would bring it to 3,120,161.
  for (int i = 0; i < 3; ++i) {
    db::EventScriptFunction big;
    big.id = fmt::format("big-{}", i);
    big.name = fmt::format("big{}", i);
    big.enabled = true;
    big.script = fmt::format("function big{}(x)\n{}\n  return x\nend", i, padding);
    big.script_version = "NS.v1";
    ASSERT_TRUE(db::CreateEventScriptFunction(*store_, big).has_value());
  }
  // The rows above bypassed the manager, so without this call the kept library of two functions
  // would be returned.
  manager_->ClearExecutionCache();
  const auto bounded = manager_->FunctionLibrary();
  EXPECT_EQ(bounded->size(), 4u);  // the two small ones and two big ones
  EXPECT_NE(Log().find(" left out: the functions may hold 2097152 bytes of script in all"),
            std::string::npos);
}

// The definition never names rcon: it calls relay, which calls send_it, which calls rcon. The
// analysis has to follow both steps to find the capability.
TEST_F(ServiceTest, CapabilitiesFollowCalledFunctionsTransitively) {
  CreateFunction("function send_it(cmd)\n  return rcon(cmd)\nend");
  CreateFunction("function relay(cmd)\n  return send_it(cmd)\nend");
  ScriptCapabilityAnalysis def =
      manager_->AnalyzeDefinitionCapabilities("player.join", "relay(\"save\")");
  EXPECT_TRUE(def.validation.ok);
  EXPECT_EQ(def.capabilities,
            (std::vector<ScriptCapability>{{"server.command", "console.command"}}));

  // One call can need several permissions, here one for chat and one for the restart.
  ScriptCapabilityAnalysis chat =
      manager_->AnalyzeDefinitionCapabilities("player.chat", "gs_countdown(60, \"restart\")");
  std::vector<std::string> permissions;
  for (const ScriptCapability& c : chat.capabilities) permissions.push_back(c.required_permission);
  // Sorted so that the comparison does not depend on the order in which the analysis lists
  // capabilities.
  std::sort(permissions.begin(), permissions.end());
  EXPECT_EQ(permissions, (std::vector<std::string>{"chat.send", "server.restart"}));

  // Here the body is passed in as text, while the send_it it calls is looked up among the stored
  // functions.
  ScriptCapabilityAnalysis fn = manager_->AnalyzeFunctionCapabilities(
      "relay", "function relay(cmd)\n  return send_it(cmd)\nend");
  EXPECT_TRUE(fn.validation.ok);
  EXPECT_EQ(fn.capabilities,
            (std::vector<ScriptCapability>{{"server.command", "console.command"}}));
}

}  // namespace
}  // namespace vesk::eventing
