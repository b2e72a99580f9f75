// The operator's guide to the script language, docs/scripts.md: every example in it is checked
// and run through the real binary, one server for all of them, so the guide cannot drift from
// the language.
//
// An example is a fenced block whose info string is "ns" and a kind:
//   ```ns event=KEY          a script of event type KEY: POST /api/events/validate-script must
//                            find no problem, then POST /api/events/preview runs it.
//   ```ns scheduled          a scheduled script: POST /api/events/validate-script with the
//                            event type "scheduled" (no event type has it: the server-state
//                            tokens only, as the guide tells) must find no problem, and
//                            POST /api/scheduler/tasks must accept it as a disabled task
//                            (deleted again); then it is previewed as event type "scheduled".
//   ```ns function           a reusable function: POST /api/events/functions/validate must find
//                            no problem. Every function of the guide is saved (enabled) before
//                            any example runs, so that the other examples may call it.
//   ```ns invalid event=KEY  a mistake: validate-script (for a function: functions/validate;
//   ```ns invalid function   it is not saved) must answer exactly the diagnostics of the
//                            ```ns-diagnostics block that follows ("line N: message" each).
// After an event or scheduled example, optional blocks, in this order:
//   ```ns-tokens             the preview's sample tokens, "name=text" a line.
//   ```ns-output             the preview's outputs, exactly and in order, "kind: message" a line.
//   ```ns-error              "line N: message": the preview must fail so; without this block it
//                            must succeed.
// Any other block whose info string begins with "ns", a block out of its place, an unknown or
// missing key, or a fence left open fails the test, naming the line of the guide.
//
// The guide's command lines (indented "vesk /api/... -d '<JSON>'", the README's helper) are
// checked too: a function's body by POST /api/events/functions/validate, a task's by creating
// it (deleted again); a command line for any other route fails the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/fake_game_process.h"
#include "support/https_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"
#include "support/wait_until.h"

namespace vesk::testing {
namespace scripts_guide_e2e {

using namespace std::chrono_literals;

constexpr char kPassword[] = "GuidePass123";

enum class Kind { kEvent, kScheduled, kFunction, kCommand };

struct Example {
  int line = 0;  // of the opening fence in the guide
  Kind kind = Kind::kEvent;
  bool invalid = false;    // a mistake the check must refuse (kEvent, kFunction)
  std::string event_type;  // kEvent
  std::string script;
  std::vector<std::pair<std::string, std::string>> tokens;
  std::optional<std::vector<std::string>> output;
  std::optional<std::string> error;
  std::vector<std::string> diagnostics;  // what the check says of an invalid one
  std::string target;                    // kCommand: the route; `script` holds the body
  // What is wrong with the example as written, empty when nothing.
  std::string problem;

  // The function's name from its header ("function NAME(...)"); empty when it has none.
  std::string FunctionName() const {
    std::istringstream lines(script);
    for (std::string text; std::getline(lines, text);) {
      const size_t first = text.find_first_not_of(" \t");
      if (first == std::string::npos || text[first] == '#') continue;
      if (text.compare(first, 9, "function ") != 0) return "";
      const size_t open = text.find('(', first);
      if (open == std::string::npos) return "";
      std::string name = text.substr(first + 9, open - first - 9);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      return name;
    }
    return "";
  }
};

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kEvent:
      return "event";
    case Kind::kScheduled:
      return "scheduled";
    case Kind::kFunction:
      return "function";
    case Kind::kCommand:
      return "command";
  }
  return "";
}

void PrintTo(const Example& ex, std::ostream* os) {
  *os << "docs/scripts.md:" << ex.line << " (" << KindName(ex.kind) << ")";
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The examples of the guide, in order. A block the guide gets wrong becomes an example with a
// problem, so that the test names it.
std::vector<Example> ReadExamples(const std::string& path) {
  std::vector<Example> out;
  std::ifstream in(path);
  if (!in) {
    out.push_back({.problem = "cannot read " + path});
    return out;
  }
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);

  // What may still follow the last example: its rank among the trailing blocks.
  int trailing = 3;  // nothing: no example open
  auto fail_at = [&](int line, const std::string& what) {
    out.push_back({.line = line, .problem = what});
  };
  static const std::regex kCommand(R"(^    vesk (/api/\S+) -d '(.*)'$)");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch command;
    if (std::regex_match(lines[i], command, kCommand)) {
      out.push_back({.line = static_cast<int>(i) + 1,
                     .kind = Kind::kCommand,
                     .script = command[2],
                     .target = command[1]});
      trailing = 3;
      continue;
    }
    if (!lines[i].starts_with("```")) continue;
    const int line = static_cast<int>(i) + 1;
    const std::string info = lines[i].substr(3);
    std::string body;
    size_t j = i + 1;
    for (; j < lines.size() && lines[j] != "```"; ++j) body += lines[j] + "\n";
    if (j == lines.size()) {
      fail_at(line, "the fence is never closed");
      break;
    }
    i = j;
    const std::vector<std::string> words = Words(info);
    if (words.empty() || !(words[0] == "ns" || words[0].starts_with("ns-"))) continue;
    const std::string& head = words[0];

    if (head == "ns") {
      Example ex{.line = line, .script = body};
      std::set<std::string> kinds;
      for (size_t w = 1; w < words.size(); ++w) {
        if (words[w].starts_with("event=")) {
          ex.event_type = words[w].substr(6);
        } else if (words[w] == "scheduled" || words[w] == "function") {
          kinds.insert(words[w]);
        } else if (words[w] == "invalid") {
          ex.invalid = true;
        } else {
          ex.problem = "unknown marker \"" + words[w] + "\"";
        }
      }
      if (kinds.size() > 1) {
        ex.problem = "more than one kind";
      } else if (!kinds.empty()) {
        ex.kind = kinds.count("scheduled") ? Kind::kScheduled : Kind::kFunction;
        if (!ex.event_type.empty()) ex.problem = "a " + KindName(ex.kind) + " has no event type";
        if (ex.invalid && ex.kind == Kind::kScheduled)
          ex.problem = "no check shows a scheduled mistake";
      } else if (ex.event_type.empty()) {
        ex.problem = "an event type (event=KEY) is required";
      }
      if (ex.kind == Kind::kFunction && ex.FunctionName().empty()) {
        ex.problem = "a function example begins with \"function NAME(...)\"";
      }
      out.push_back(std::move(ex));
      trailing = 0;
      continue;
    }

    // A block that belongs to the example before it.
    static const std::map<std::string, int> kRanks = {
        {"ns-tokens", 1}, {"ns-output", 2}, {"ns-error", 3}, {"ns-diagnostics", 3}};
    auto rank = kRanks.find(head);
    Example* owner = out.empty() ? nullptr : &out.back();
    if (rank == kRanks.end()) {
      fail_at(line, "unknown block \"" + head + "\"");
    } else if (words.size() != 1) {
      fail_at(line, "\"" + head + "\" takes no markers");
    } else if (owner == nullptr || rank->second <= trailing || owner->kind == Kind::kCommand ||
               owner->invalid != (head == "ns-diagnostics") ||
               (owner->kind == Kind::kFunction && !owner->invalid)) {
      fail_at(line, "\"" + head + "\" does not belong here");
    } else if (head == "ns-tokens") {
      for (const std::string& l : Lines(body)) {
        const size_t eq = l.find('=');
        if (eq == std::string::npos) {
          fail_at(line, "a token line is \"name=text\": " + l);
          break;
        }
        owner->tokens.emplace_back(l.substr(0, eq), l.substr(eq + 1));
      }
    } else if (head == "ns-output") {
      owner->output = Lines(body);
    } else if (head == "ns-error") {
      std::vector<std::string> l = Lines(body);
      if (l.size() != 1) fail_at(line, "\"ns-error\" holds one line");
      owner->error = l.empty() ? "" : l[0];
    } else {
      owner->diagnostics = Lines(body);
    }
    if (rank != kRanks.end()) trailing = rank->second;
  }
  return out;
}

const std::vector<Example>& GuideExamples() {
  static const std::vector<Example> examples = ReadExamples(VESK_SCRIPTS_GUIDE);
  return examples;
}

// The one server every example runs against, with the owner's session and the guide's functions.
class ScriptsGuideTest : public ::testing::TestWithParam<Example> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(ServerBinaryPath().empty()) << "VESK_BUILD_DIR is not set";
    home_ = new TempDir();
    port_ = static_cast<uint16_t>(UnusedLoopbackPort());
    home_->Write("VESK/server/config.json",
                 "{\"listenAddress\": \"127.0.0.1:" + std::to_string(port_) + "\"}");
    server_ = new ServerProcess(home_->path());
    ASSERT_TRUE(server_->WaitAccepting(port_)) << server_->Output();
    client_ = new HttpsClient(port_);
    const std::string bootstrap = server_->WaitForLine("owner bootstrap token: ([0-9A-F]{12})");
    ASSERT_FALSE(bootstrap.empty()) << server_->Output();
    JSONValue init = {{"token", bootstrap}, {"username", "owner"}, {"password", kPassword}};
    auto made = client_->Do("POST", "/api/setup/initialize", init.dump());
    ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().message());
    JSONValue login = {{"username", "owner"}, {"password", kPassword}};
    auto session = client_->Do("POST", "/api/auth/login", login.dump());
    ASSERT_TRUE(session && session->status == 200);
    bearer_ = ParseJSON(session->body)->value("accessToken", "");
    for (const Example& ex : GuideExamples()) {
      if (ex.kind != Kind::kFunction || ex.invalid || !ex.problem.empty()) continue;
      // A function that does not save fails its own example.
      JSONValue body = {{"name", ex.FunctionName()}, {"script", ex.script}, {"enabled", true}};
      (void)client_->Do("POST", "/api/events/functions", body.dump(), bearer_);
    }
  }
  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
    if (server_ != nullptr && server_->Running()) server_->Signal(SIGKILL);
    delete server_;  // waits for the child it killed
    server_ = nullptr;
    delete home_;
    home_ = nullptr;
  }

  // Status and body of one call as the owner.
  static std::pair<int, JSONValue> Call(const std::string& method, const std::string& target,
                                        const JSONValue& body = nullptr) {
    auto r = client_->Do(method, target, body.is_null() ? "" : body.dump(), bearer_);
    if (!r) {
      ADD_FAILURE() << method << " " << target << ": " << r.error().message();
      return {-1, JSONValue()};
    }
    auto v = ParseJSON(r->body);
    return {r->status, v ? *v : JSONValue(r->body)};
  }

  // The diagnostics of a validation result, "line N: message" each.
  static std::vector<std::string> Diagnostics(const JSONValue& validation) {
    std::vector<std::string> out;
    if (!validation.contains("diagnostics"))
      return {"(no diagnostics in " + validation.dump() + ")"};
    for (const JSONValue& d : validation["diagnostics"]) {
      out.push_back("line " + std::to_string(d.value("line", 0)) + ": " +
                    d.value("message", std::string()));
    }
    return out;
  }

  // The preview of `ex` as event type `type`; a preview refused for want of a slot is asked
  // again until a deadline.
  static JSONValue Preview(const Example& ex, const std::string& type) {
    JSONValue tokens = JSONValue::object();
    for (const auto& [name, text] : ex.tokens) tokens[name] = text;
    JSONValue body = {{"eventTypeKey", type}, {"script", ex.script}, {"tokens", tokens}};
    std::pair<int, JSONValue> got;
    WaitUntil(
        [&] {
          got = Call("POST", "/api/events/preview", body);
          return got.first != 429;
        },
        Scaled(20s), 50ms);
    EXPECT_EQ(got.first, 200) << got.second.dump();
    return got.second;
  }

  static TempDir* home_;
  static uint16_t port_;
  static ServerProcess* server_;
  static HttpsClient* client_;
  static std::string bearer_;
};

TempDir* ScriptsGuideTest::home_ = nullptr;
uint16_t ScriptsGuideTest::port_ = 0;
ServerProcess* ScriptsGuideTest::server_ = nullptr;
HttpsClient* ScriptsGuideTest::client_ = nullptr;
std::string ScriptsGuideTest::bearer_;

TEST_P(ScriptsGuideTest, ExampleHolds) {
  const Example& ex = GetParam();
  ASSERT_TRUE(ex.problem.empty()) << "docs/scripts.md:" << ex.line << ": " << ex.problem;
  ASSERT_FALSE(bearer_.empty()) << "the server did not come up";
  SCOPED_TRACE("docs/scripts.md:" + std::to_string(ex.line) + "\n" + ex.script);

  std::string preview_type = ex.event_type;
  switch (ex.kind) {
    case Kind::kCommand: {
      auto body = ParseJSON(ex.script);
      ASSERT_TRUE(body.has_value()) << ex.script;
      if (ex.target == "/api/events/functions") {
        auto [status, answer] = Call("POST", "/api/events/functions/validate", *body);
        ASSERT_EQ(status, 200) << answer.dump();
        EXPECT_EQ(Diagnostics(answer), std::vector<std::string>{});
      } else if (ex.target == "/api/scheduler/tasks") {
        auto [status, answer] = Call("POST", ex.target, *body);
        ASSERT_EQ(status, 201) << answer.dump();
        const std::string id = answer["task"].value("id", "");
        EXPECT_EQ(Call("DELETE", "/api/scheduler/tasks/" + id).first, 204);
      } else {
        FAIL() << "no check for a command line of " << ex.target;
      }
      return;
    }
    case Kind::kFunction:
    case Kind::kEvent: {
      const bool function = ex.kind == Kind::kFunction;
      JSONValue body = {{"script", ex.script}};
      if (function) {
        body["name"] = ex.FunctionName();
        body["enabled"] = true;
      } else {
        body["eventTypeKey"] = ex.event_type;
      }
      auto [status, answer] =
          Call("POST", function ? "/api/events/functions/validate" : "/api/events/validate-script",
               body);
      ASSERT_EQ(status, 200) << answer.dump();
      EXPECT_EQ(answer.value("ok", false), !ex.invalid) << answer.dump();
      ASSERT_EQ(Diagnostics(answer), ex.diagnostics);
      if (function || ex.invalid) return;
      break;
    }
    case Kind::kScheduled: {
      auto [checked, verdict] = Call("POST", "/api/events/validate-script",
                                     {{"eventTypeKey", "scheduled"}, {"script", ex.script}});
      ASSERT_EQ(checked, 200) << verdict.dump();
      EXPECT_EQ(Diagnostics(verdict), std::vector<std::string>{});
      JSONValue body = {{"name", "guide example " + std::to_string(ex.line)},
                        {"script", ex.script},
                        {"enabled", false},
                        {"recurrence", {{"type", "daily"}, {"at", "04:00"}}}};
      auto [status, answer] = Call("POST", "/api/scheduler/tasks", body);
      ASSERT_EQ(status, 201) << answer.dump();
      const std::string id = answer["task"].value("id", "");
      EXPECT_EQ(Call("DELETE", "/api/scheduler/tasks/" + id).first, 204);
      preview_type = "scheduled";
      break;
    }
  }

  const JSONValue preview = Preview(ex, preview_type);
  ASSERT_TRUE(preview.is_object());
  if (ex.error) {
    EXPECT_FALSE(preview.value("succeeded", true));
    const JSONValue& err = preview.contains("runtimeError") ? preview["runtimeError"] : JSONValue();
    EXPECT_EQ(
        "line " + std::to_string(err.value("line", 0)) + ": " + err.value("message", std::string()),
        *ex.error)
        << preview.dump();
  } else {
    EXPECT_TRUE(preview.value("succeeded", false)) << preview.dump();
  }
  if (ex.output) {
    std::vector<std::string> outputs;
    for (const JSONValue& o : preview["outputs"]) {
      outputs.push_back(o.value("kind", std::string()) + ": " + o.value("message", std::string()));
    }
    EXPECT_EQ(outputs, *ex.output) << preview.dump();
  }
}

std::string ExampleName(const ::testing::TestParamInfo<Example>& info) {
  std::string name = "line_" + std::to_string(info.param.line) + "_" +
                     (info.param.invalid ? "invalid_" : "") + KindName(info.param.kind);
  std::string type = info.param.event_type;
  if (info.param.kind == Kind::kFunction) type = info.param.FunctionName();
  if (!type.empty()) name += "_";
  for (char c : type) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Guide, ScriptsGuideTest, ::testing::ValuesIn(GuideExamples()),
                         ExampleName);

// The guide shows every kind of script an operator writes: one for each event source, a
// scheduled one, a reusable function, and a mistake with what the check says of it.
TEST(ScriptsGuideCoverage, EverySourceHasAnExample) {
  std::set<std::string> seen;
  for (const Example& ex : GuideExamples()) {
    seen.insert(ex.invalid                ? "invalid"
                : ex.kind == Kind::kEvent ? ex.event_type
                                          : KindName(ex.kind));
  }
  for (const char* wanted : {"player.join", "player.chat", "player.death",
                             "discord.message_received", "scheduled", "function", "invalid"}) {
    EXPECT_TRUE(seen.count(wanted)) << "no example of " << wanted;
  }
}

}  // namespace scripts_guide_e2e
}  // namespace vesk::testing
