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
using script::ScriptCapability;
using script::ScriptCapabilityAnalysis;

namespace {

using testing::ServiceTest;

std::vector<std::string> Messages(const EventScriptValidationResult& v) {
  std::vector<std::string> out;
  for (const EventScriptDiagnostic& d : v.diagnostics) out.push_back(d.message);
  return out;
}

std::vector<std::string> Names(const std::vector<ScriptFunctionUsage>& usage) {
  std::vector<std::string> out;
  for (const ScriptFunctionUsage& u : usage) out.push_back(u.kind + ":" + u.name);
  return out;
}

TEST_F(ServiceTest, FunctionTakesItsNameFromTheHeader) {
  ScriptFunctionInput in;
  in.name = "Greet";
  in.enabled = true;
  in.description = "  says hi ";
  in.script = "function greet(name, greeting)\r\n  return greeting + name\r\nend\n";
  ScriptFunctionResult r = manager_->CreateScriptFunction(in);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.view.name, "greet");
  EXPECT_EQ(r.view.description, "says hi");
  EXPECT_EQ(r.view.revision, 1);
  EXPECT_EQ(r.view.signature, "greet(name, greeting)");
  EXPECT_EQ(r.view.parameters, (std::vector<std::string>{"name", "greeting"}));
  EXPECT_TRUE(r.view.validation.ok);
  EXPECT_FALSE(r.view.broke.has_value());
  EXPECT_EQ(r.view.id.size(), 36u);

  in.name = "hello";
  ScriptFunctionResult mismatch = manager_->CreateScriptFunction(in);
  ASSERT_FALSE(mismatch.status.has_value());
  EXPECT_TRUE(mismatch.status.error().Is(kReusableFunctionInvalid));
  EXPECT_EQ(
      Messages(mismatch.view.validation),
      std::vector<std::string>{"the script defines \"greet\" but the function is named \"hello\""});
  EXPECT_TRUE(mismatch.view.id.empty());
}

TEST_F(ServiceTest, FunctionChecksRefuseBuiltinNamesRecursionDuplicatesAndOtherVersions) {
  ScriptFunctionInput trim;
  trim.script = "function trim(x)\n  return x\nend";
  ScriptFunctionResult builtin = manager_->CreateScriptFunction(trim);
  EXPECT_TRUE(builtin.status.error().Is(kReusableFunctionInvalid));
  EXPECT_EQ(Messages(builtin.view.validation),
            std::vector<std::string>{"trim is a built-in function name and cannot be reused"});

  CreateFunction("function fb(x)\n  return x\nend");
  CreateFunction("function fa(x)\n  return fb(x)\nend");
  auto listed = manager_->ListScriptFunctions();
  ASSERT_TRUE(listed.has_value());
  const std::string fb_id = (*listed)[1].id;
  ScriptFunctionInput loop;
  loop.name = "fb";
  loop.enabled = true;
  loop.script = "function fb(x)\n  return fa(x)\nend";
  loop.base_revision = 1;
  ScriptFunctionResult recursion = manager_->UpdateScriptFunction(fb_id, loop);
  EXPECT_TRUE(recursion.status.error().Is(kReusableFunctionInvalid));
  ASSERT_EQ(recursion.view.validation.diagnostics.size(), 1u);
  EXPECT_NE(recursion.view.validation.diagnostics[0].message.find("fb -> fa -> fb"),
            std::string::npos)
      << recursion.view.validation.diagnostics[0].message;

  ScriptFunctionInput dup;
  dup.script = "function FA(y)\n  return y\nend";
  EXPECT_TRUE(manager_->CreateScriptFunction(dup).status.error().Is(db::kDuplicateName));

  ScriptFunctionInput other;
  other.script = "function fc(x)\n  return x\nend";
  other.script_version = "NS.v2";
  EXPECT_TRUE(manager_->CreateScriptFunction(other).status.error().Is(kReusableFunctionInvalid));
  EventScriptValidationResult v = manager_->ValidateScriptFunction(other);
  EXPECT_FALSE(v.ok);
  ASSERT_EQ(v.diagnostics.size(), 1u);
  EXPECT_EQ(v.diagnostics[0], (EventScriptDiagnostic{"", 1, 0, "unsupported script version", ""}));
  other.script_version = " qor5.V2 ";
  EXPECT_TRUE(manager_->ValidateScriptFunction(other).ok);
}

TEST_F(ServiceTest, UsageBreakageAndDeletion) {
  const ScriptFunctionView helper = CreateFunction("function helper(x)\n  return x\nend");
  CreateFunction("function wrapper(x)\n  return helper(x)\nend");
  EventDefinitionView on = Create(Input("On", "player.join", "log(helper(\"a\"))"));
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
  for (const ScriptFunctionView& v : *listed) EXPECT_TRUE(v.used_by.empty()) << v.name;
  auto got = manager_->GetScriptFunction(helper.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Names(got->used_by),
            (std::vector<std::string>{"definition:On", "definition:Off", "scheduledTask:Nightly",
                                      "function:wrapper"}));

  ScriptFunctionInput off;
  off.name = "helper";
  off.enabled = false;
  off.script = helper.script;
  off.base_revision = 1;
  ScriptFunctionResult disabled = manager_->UpdateScriptFunction(helper.id, off);
  ASSERT_TRUE(disabled.status.has_value()) << disabled.status.error().message();
  EXPECT_EQ(disabled.view.revision, 2);
  ASSERT_TRUE(disabled.view.broke.has_value());
  EXPECT_EQ(
      Names(*disabled.view.broke),
      (std::vector<std::string>{"definition:On", "scheduledTask:Nightly", "function:wrapper"}));
  EXPECT_FALSE((*disabled.view.broke)[0].diagnostics.empty());
  auto views = manager_->ListDefinitions();
  ASSERT_TRUE(views.has_value());
  for (const EventDefinitionView& v : *views) {
    if (v.definition.id == on.definition.id) {
      EXPECT_EQ(v.status, "invalid_script");
    }
  }

  off.base_revision = 1;
  EXPECT_TRUE(
      manager_->UpdateScriptFunction(helper.id, off).status.error().Is(db::kRevisionConflict));
  ASSERT_TRUE(manager_->DeleteScriptFunction(helper.id).has_value());
  EXPECT_NE(Log().find("eventing: scheduledTask \"Nightly\" no longer validates after a reusable "
                       "function was deleted: line 2: "),
            std::string::npos)
      << Log();
  EXPECT_TRUE(manager_->DeleteScriptFunction(helper.id).error().Is(db::kNotFound));
  EXPECT_TRUE(manager_->GetScriptFunction(helper.id).error().Is(db::kNotFound));
}

TEST_F(ServiceTest, AStoredFunctionThatNoLongerParsesShowsItsDiagnostics) {
  db::EventScriptFunction broken;
  broken.id = "broken-1";
  broken.name = "broken";
  broken.enabled = true;
  broken.script = "function broken(x\n  return x\nend";
  broken.script_version = "NS.v1";
  ASSERT_TRUE(db::CreateEventScriptFunction(*store_, broken).has_value());
  auto view = manager_->GetScriptFunction("broken-1");
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->signature.empty());
  EXPECT_TRUE(view->parameters.empty());
  EXPECT_FALSE(view->validation.ok);
  EXPECT_EQ(manager_->FunctionLibrary()->size(), 0u);
  EXPECT_NE(Log().find("eventing: reusable function \"broken\" does not parse"), std::string::npos);
}

TEST_F(ServiceTest, CapabilitiesFollowCalledFunctionsTransitively) {
  CreateFunction("function send_it(cmd)\n  return rcon(cmd)\nend");
  CreateFunction("function relay(cmd)\n  return send_it(cmd)\nend");
  ScriptCapabilityAnalysis def =
      manager_->AnalyzeDefinitionCapabilities("player.join", "relay(\"save\")");
  EXPECT_TRUE(def.validation.ok);
  EXPECT_EQ(def.capabilities,
            (std::vector<ScriptCapability>{{"server.command", "console.command"}}));

  ScriptCapabilityAnalysis chat =
      manager_->AnalyzeDefinitionCapabilities("player.chat", "gs_countdown(60, \"restart\")");
  std::vector<std::string> permissions;
  for (const ScriptCapability& c : chat.capabilities) permissions.push_back(c.required_permission);
  std::sort(permissions.begin(), permissions.end());
  EXPECT_EQ(permissions, (std::vector<std::string>{"chat.send", "server.restart"}));

  ScriptCapabilityAnalysis fn = manager_->AnalyzeFunctionCapabilities(
      "relay", "function relay(cmd)\n  return send_it(cmd)\nend");
  EXPECT_TRUE(fn.validation.ok);
  EXPECT_EQ(fn.capabilities,
            (std::vector<ScriptCapability>{{"server.command", "console.command"}}));
}

}  // namespace
}  // namespace vesk::eventing
