// The event definition, globals and reusable function endpoints in process: the order of their
// checks, the field validation, the failure mapping, the capability check of a save that leaves
// a script enabled, and the developer override of managed definitions.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "api/event_functions_api.h"
#include "db/errors.h"
#include "db/roles.h"
#include "db/script_globals.h"
#include "db/users.h"
#include "eventing/fake_backend.h"
#include "eventing/manager.h"
#include "script/backend.h"
#include "support/time_scale.h"

namespace vesk::testing {
// Named for the file: the API tests compile as one unit.
namespace events_api {

// RunCases tests the first character of the role, so this empty string means that Call gets an
// empty bearer and no token is asked for.
constexpr char kNoAuth[] = "";

// One request and the answer it must get; `code` empty for a plain-text 404 or no body check.
struct OrderCase {
  const char* method;
  const char* path;
  const char* role;  // kNoAuth: no bearer token
  const char* body;
  int status;
  const char* code;
  // Left null, the message is not compared; the code still is, unless that is empty too.
  const char* message = nullptr;
};

// Tests set the inherited options (with_events_, events_options_, dev_managed_event_override_)
// before they call Start(true). Afterwards they change only what belongs to a single request, such
// as extra_headers_ and remote_ip_.
class EventsApiTest : public ApiFixture {
 protected:
  // Runs the rows in order against the one started server, so anything a row changes is there for
  // the rows after it. The checks are EXPECT ones: a wrong row is reported under its method, path
  // and role, and the rest still run.
  void RunCases(const std::vector<OrderCase>& cases) {
    for (const OrderCase& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " as " + c.role);
      const std::string bearer = *c.role ? AccessToken(c.role) : "";
      auto resp = Call(c.method, c.path, c.body, bearer);
      EXPECT_EQ(resp.status, c.status) << resp.body;
      // Leaves before Parse, because these answers need not be JSON: a 204 from a delete is
      // checked by status alone, while a 404 must also carry the plain-text body.
      if (*c.code == '\0') {
        if (c.status == 404) {
          EXPECT_EQ(resp.body, "404 page not found\n");
        }
        continue;
      }
      auto doc = Parse(resp);
      EXPECT_EQ(doc["code"], c.code) << resp.body;
      if (c.message) {
        EXPECT_EQ(doc["message"], c.message);
      }
    }
  }

  // A role holding `permissions` and one user "<id>-user" with it; its access token.
  std::string UserWithRole(const std::string& id, const std::vector<std::string>& permissions) {
    // The id serves as both the role's id and its name, so each call within a test uses a
    // different one. ASSERT macros cannot be used in a function that returns a value, so a failed
    // create is only recorded here and the login is still tried.
    db::PermissionMap map;
    for (const auto& p : permissions) map[p] = true;
    EXPECT_TRUE(db::CreateRole(*store_, id, id, map, owner_).has_value());
    EXPECT_TRUE(db::CreateUser(*store_, id + "-user", kTestPassword, id, owner_).has_value());
    // The token comes from the real login endpoint, so requests made with it carry the new role's
    // permissions. The body is joined by hand, so the id must not contain characters that JSON
    // would have to escape.
    auto resp = Call("POST", "/api/auth/login",
                     R"({"username":")" + id + R"(-user","password":")" + kTestPassword + "\"}");
    return Parse(resp)["accessToken"].get<std::string>();
  }

  // Finds a managed definition by its key in the list the API returns. A definition without
  // managedEventKey reads as an empty string and is passed over. If none matches, the failure is
  // recorded and a null value returned, which a caller can detect with is_object().
  JSONValue DefinitionNamed(const std::string& owner, const std::string& managed_key) {
    auto list = Parse(Call("GET", "/api/events", "", owner));
    for (const auto& e : list["events"]) {
      if (e.value("managedEventKey", "") == managed_key) return e;
    }
    ADD_FAILURE() << "no definition " << managed_key;
    return JSONValue();
  }
};

TEST_F(EventsApiTest, CheckOrderWithoutAnEventManager) {
  Start(true);
  // Most rows are wrong in more than one way, so the status tells which check came first. The
  // preview with body "[" gets 500 and not 400: the manager is checked before the JSON is read.
  // Validating a script as viewer gets 403 and not 500: there the permission comes before the
  // manager.
  RunCases({
      {"GET", "/api/events/catalog", kNoAuth, "", 401, "session_invalid"},
      {"POST", "/api/events/catalog", "owner", "", 404, ""},
      {"GET", "/api/events/catalog", kNoPermissionRole, "", 403, "permission_denied"},
      {"GET", "/api/events/catalog", "viewer", "", 500, "events_unavailable",
       "The event catalog is not available."},
      {"GET", "/api/events/snapshots", "viewer", "", 500, "events_unavailable",
       "Event snapshots are not available."},
      {"POST", "/api/events/validate-script", "viewer", "{}", 403, "permission_denied"},
      {"POST", "/api/events/preview", "owner", "[", 500, "events_unavailable",
       "The event system is not available."},
      // Definitions: the session and the manager before the method and the permission.
      {"DELETE", "/api/events", kNoAuth, "", 401, "session_invalid"},
      {"DELETE", "/api/events", "owner", "", 500, "events_unavailable"},
      {"GET", "/api/events", kNoPermissionRole, "", 500, "events_unavailable"},
      // The subtree: a bad id before the session.
      {"PUT", "/api/events/a/b", kNoAuth, "", 404, ""},
      {"PUT", "/api/events/ ", kNoAuth, "", 404, ""},
      {"PATCH", "/api/events/x", kNoAuth, "", 401, "session_invalid"},
      {"PATCH", "/api/events/x", kNoPermissionRole, "", 500, "events_unavailable"},
      {"POST", "/api/events/globals", kNoPermissionRole, "", 500, "events_unavailable"},
      {"GET", "/api/events/functions/a/b", kNoAuth, "", 404, ""},
      {"GET", "/api/events/functions/ ", kNoAuth, "", 404, ""},
      {"GET", "/api/events/functions/x", kNoPermissionRole, "", 500, "events_unavailable"},
      {"PATCH", "/api/events/functions", kNoPermissionRole, "", 500, "events_unavailable"},
      {"POST", "/api/events/functions/validate", kNoPermissionRole, "", 403, "permission_denied"},
      {"POST", "/api/events/functions/validate", "owner", "[", 500, "events_unavailable"},
  });
}

TEST_F(EventsApiTest, CheckOrderWithAnEventManager) {
  // With a manager present, requests that ended in events_unavailable in the test above get as far
  // as the later checks: GET /api/events without permission is now 403, and DELETE on the same
  // path is now 404.
  with_events_ = true;
  Start(true);
  // Limits 0 and 101 are refused while 100 passes. A plus in a query string stands for a space, so
  // "+100+" is 100 with blanks around it. Deleting a global that does not exist is 204, but a
  // missing event or function is 404. A PUT with a broken body is 400 even for an unknown id, so
  // the body is parsed before the lookup.
  RunCases({
      {"GET", "/api/events", kNoPermissionRole, "", 403, "permission_denied"},
      {"DELETE", "/api/events", "owner", "", 404, ""},
      {"POST", "/api/events", "owner", "[", 400, "invalid_json"},
      {"POST", "/api/events", "owner", R"({"name":1})", 400, "invalid_json"},
      {"POST", "/api/events/validate-script", "owner", R"({"eventTypeKey":" "})", 400,
       "event_type_required"},
      {"POST", "/api/events/preview", "owner", R"({"tokens":[]})", 400, "invalid_json"},
      {"POST", "/api/events/preview", "owner", R"({"tokens":{"$a":"x"}})", 400,
       "event_type_required"},
      {"GET", "/api/events/snapshots", "viewer", "", 400, "event_type_required"},
      {"GET", "/api/events/snapshots?eventTypeKey=player.join&limit=0", "viewer", "", 400,
       "invalid_snapshot_limit"},
      {"GET", "/api/events/snapshots?eventTypeKey=player.join&limit=101", "viewer", "", 400,
       "invalid_snapshot_limit"},
      {"GET", "/api/events/snapshots?eventTypeKey=player.join&limit=x", "viewer", "", 400,
       "invalid_snapshot_limit"},
      {"GET", "/api/events/snapshots?eventTypeKey=player.join&limit=+100+", "viewer", "", 200, ""},
      {"POST", "/api/events/globals", "owner", "", 404, ""},
      {"GET", "/api/events/globalsx", "owner", "", 404, ""},
      {"DELETE", "/api/events/globals/", "owner", "", 404, ""},
      {"DELETE", "/api/events/globals/none", "viewer", "", 403, "permission_denied"},
      {"DELETE", "/api/events/globals/none", "owner", "", 204, ""},
      {"DELETE", "/api/events/nobody", "viewer", "", 403, "permission_denied"},
      {"DELETE", "/api/events/nobody", "owner", "", 404, "event_not_found"},
      {"PUT", "/api/events/nobody", "owner", "[", 400, "invalid_json"},
      {"POST", "/api/events/functions", kNoAuth, "", 401, "session_invalid"},
      {"PATCH", "/api/events/functions", "owner", "", 404, ""},
      {"POST", "/api/events/functions", "owner", R"({"enabled":"yes"})", 400, "invalid_json"},
      {"GET", "/api/events/functions/validate", "owner", "", 404, ""},
      {"GET", "/api/events/functions/nobody", "viewer", "", 404, "event_function_not_found"},
      {"DELETE", "/api/events/functions/nobody", "viewer", "", 403, "permission_denied"},
      {"DELETE", "/api/events/functions/nobody", "owner", "", 404, "event_function_not_found"},
      {"PUT", "/api/events/functions/nobody", "owner", "[", 400, "invalid_json"},
      {"PUT", "/api/events/functions/nobody", "owner", R"({"baseRevision":2})", 404,
       "event_function_not_found"},
  });
}

TEST_F(EventsApiTest, DefinitionFieldErrors) {
  with_events_ = true;
  Start(true);
  const std::string owner = AccessToken("owner");
  // One request with several faults: a blank name, an internal event type, a negative order and a
  // script that does not parse. The first three must be reported together, not one per attempt.
  auto resp =
      Call("POST", "/api/events",
           R"({"name":" ","eventTypeKey":"mod.ready","order":-1,"script":"if (","enabled":true})",
           owner);
  ASSERT_EQ(resp.status, 400) << resp.body;
  auto doc = Parse(resp);
  EXPECT_EQ(doc["code"], "event_definition_invalid");
  EXPECT_EQ(doc["message"], "The event definition is not valid.");
  // The whole object is compared, so an extra entry fails as well; the unparsable script adds none
  // of its own here.
  EXPECT_EQ(
      doc["fieldErrors"],
      JSONValue({{"eventTypeKey", "event type is internal and cannot be used for user scripts"},
                 {"name", "name is required"},
                 {"order", "order must be zero or greater"}}));

  // An unknown type has its own message, distinct from the one for an internal type. Order and
  // enabled are left out of this request and cause no field error.
  doc = Parse(Call("POST", "/api/events",
                   R"js({"name":"n","eventTypeKey":"nothing.here","script":"log(1)"})js", owner));
  EXPECT_EQ(doc["fieldErrors"], JSONValue({{"eventTypeKey", "event type is not recognized"}}));

  // A value of blanks counts as missing: " " gives "is required" for both fields, not "is not
  // recognized" for the type.
  doc =
      Parse(Call("POST", "/api/events", R"({"name":"n","eventTypeKey":" ","script":" "})", owner));
  EXPECT_EQ(doc["fieldErrors"], JSONValue({{"eventTypeKey", "event type is required"},
                                           {"script", "script is required"}}));

  // The catalogue's key in other letter case is accepted and stored as the catalogue's own.
  resp = Call("POST", "/api/events",
              R"js({"name":" Greeter ","eventTypeKey":" Player.Join ","script":"log(1)",)js"
              R"js("enabled":true})js",
              owner);
  // Stops the test on failure, since the steps below need the id of the stored event.
  ASSERT_EQ(resp.status, 201) << resp.body;
  doc = Parse(resp)["event"];
  EXPECT_EQ(doc["eventTypeKey"], "player.join");
  // The blanks around " Greeter " are trimmed before the name is stored.
  EXPECT_EQ(doc["name"], "Greeter");
  const std::string id = doc["id"].get<std::string>();

  // An update without a base revision: that one field error.
  const std::string fields =
      R"js("name":"Greeter","eventTypeKey":"player.join","script":"log(2)")js";
  // The shared fields carry no braces, so that each request can close the object itself, with or
  // without a base revision after them.
  resp = Call("PUT", "/api/events/" + id, "{" + fields + "}", owner);
  ASSERT_EQ(resp.status, 400) << resp.body;
  EXPECT_EQ(Parse(resp)["fieldErrors"], JSONValue({{"baseRevision", "base revision is required"}}));
  // A stale one: the conflict.
  resp = Call("PUT", "/api/events/" + id, "{" + fields + R"(,"baseRevision":7})", owner);
  EXPECT_EQ(resp.status, 409) << resp.body;
  EXPECT_EQ(Parse(resp)["code"], "event_revision_conflict");
  resp = Call("DELETE", "/api/events/" + id, "", owner);
  EXPECT_EQ(resp.status, 204);
  EXPECT_EQ(resp.body, "");
}

TEST_F(EventsApiTest, EnabledScriptsNeedTheirCapabilities) {
  with_events_ = true;
  Start(true);
  const std::string owner = AccessToken("owner");
  // The editor may manage events but holds no permission for stopping the server. The refusals
  // below therefore come from what the script calls, not from the right to save.
  const std::string editor = UserWithRole("editor", {"events.view", "events.manage"});
  // Builds the same definition each time, changing only the enabled flag. The extra text goes in
  // straight after the flag's value, so it has to begin with a comma, as in ,"baseRevision":1.
  auto make = [&](bool enabled, const std::string& extra = "") {
    return R"js({"name":"Stopper","eventTypeKey":"player.chat","script":"gs_stop()","enabled":)js" +
           std::string(enabled ? "true" : "false") + extra + "}";
  };
  auto resp = Call("POST", "/api/events", make(true), editor);
  EXPECT_EQ(resp.status, 403) << resp.body;
  EXPECT_EQ(Parse(resp)["code"], "script_capability_forbidden");
  // A refused save must leave nothing behind. The list can be compared with zero because this test
  // never syncs the managed definitions.
  EXPECT_EQ(Parse(Call("GET", "/api/events", "", owner))["events"].size(), 0u);

  // The same script from the same user is stored when it is disabled; the check comes with the
  // update that would enable it.
  resp = Call("POST", "/api/events", make(false), editor);
  ASSERT_EQ(resp.status, 201) << resp.body;
  const std::string id = Parse(resp)["event"]["id"].get<std::string>();
  resp = Call("PUT", "/api/events/" + id, make(true, R"(,"baseRevision":1)"), editor);
  EXPECT_EQ(resp.status, 403) << resp.body;
  // Uses base revision 1 again, after the editor's refused attempt with the same number. Had that
  // attempt raised the revision, this update would be answered with a 409 conflict.
  resp = Call("PUT", "/api/events/" + id, make(true, R"(,"baseRevision":1)"), owner);
  EXPECT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(Parse(resp)["event"]["enabled"], true);

  // Functions: a direct call, and one through another function.
  const std::string stop_fn =
      R"js({"enabled":true,"script":"function halt(r)\n  return gs_stop(r)\nend"})js";
  resp = Call("POST", "/api/events/functions", stop_fn, editor);
  EXPECT_EQ(resp.status, 403) << resp.body;
  // The owner can create the very function the editor was refused. If the refused one had been
  // stored, this would be a 409 for a duplicate name.
  EXPECT_EQ(Call("POST", "/api/events/functions", stop_fn, owner).status, 201);
  ASSERT_EQ(
      Call("POST", "/api/events/functions",
           R"js({"enabled":true,"script":"function send_it(c)\n  return rcon(c)\nend"})js", owner)
          .status,
      201);
  // This script names no built-in itself; it reaches rcon only through send_it, which therefore
  // has to be stored first. The editor's 403 shows that calls are followed into other functions.
  const std::string relay =
      R"js({"enabled":true,"script":"function relay(c)\n  return send_it(c)\nend"})js";
  resp = Call("POST", "/api/events/functions", relay, editor);
  EXPECT_EQ(resp.status, 403) << resp.body;
  EXPECT_EQ(Call("POST", "/api/events/functions", relay, owner).status, 201);
  // Disabled, nothing is checked.
  EXPECT_EQ(Call("POST", "/api/events/functions",
                 R"js({"enabled":false,"script":"function relay2(c)\n  return send_it(c)\nend"})js",
                 editor)
                .status,
            201);
}

TEST_F(EventsApiTest, FunctionFailuresAreMapped) {
  with_events_ = true;
  Start(true);
  const std::string owner = AccessToken("owner");
  const std::string bad = R"({"enabled":true,"script":"function broken(\n"})";
  auto resp = Call("POST", "/api/events/functions", bad, owner);
  ASSERT_EQ(resp.status, 400) << resp.body;
  auto doc = Parse(resp);
  EXPECT_EQ(doc["code"], "event_function_invalid");
  EXPECT_EQ(doc["message"], "The reusable function script is not valid.");
  // Besides code and message, the refusal carries the validation result, with at least one
  // diagnostic to show to the writer of the script.
  EXPECT_EQ(doc["validation"]["ok"], false);
  EXPECT_FALSE(doc["validation"]["diagnostics"].empty());
  // The check answers the same validation with 200.
  resp = Call("POST", "/api/events/functions/validate", bad, owner);
  EXPECT_EQ(resp.status, 200);
  // Compares the complete object, so the save and the separate check must report exactly the same
  // diagnostics for the same script.
  EXPECT_EQ(Parse(resp), doc["validation"]);

  const std::string good = R"({"enabled":true,"script":"function twice(x)\n  return x + x\nend"})";
  resp = Call("POST", "/api/events/functions", good, owner);
  ASSERT_EQ(resp.status, 201) << resp.body;
  const std::string id = Parse(resp)["function"]["id"].get<std::string>();
  // Function names clash without regard to letter case: TWICE collides with the stored twice. The
  // new script is otherwise valid, so the name alone causes the 409.
  resp = Call("POST", "/api/events/functions", R"({"script":"function TWICE(x)\n  return x\nend"})",
              owner);
  EXPECT_EQ(resp.status, 409);
  EXPECT_EQ(Parse(resp)["code"], "event_function_duplicate_name");
  // The function was created just above and not updated since, so base revision 5 is stale and
  // gives the conflict. Leaving the revision out, as the next request does, is a 400 field error
  // instead.
  resp = Call("PUT", "/api/events/functions/" + id,
              R"({"baseRevision":5,"script":"function twice(x)\n  return x\nend"})", owner);
  EXPECT_EQ(resp.status, 409);
  EXPECT_EQ(Parse(resp)["code"], "event_function_revision_conflict");
  resp =
      Call("PUT", "/api/events/functions/" + id, R"({"script":"function twice(x)\nend"})", owner);
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(Parse(resp)["fieldErrors"], JSONValue({{"baseRevision", "base revision is required"}}));

  // The mapping itself: by identity, wrapped failures too; anything else the fallback.
  struct Case {
    Error err;
    int status;
    const char* code;
    const char* message;
  };
  // The wrapped conflict must map just like the bare sentinel. "disk full" matches no sentinel, so
  // it becomes a 500 whose message is the fallback text given by the caller.
  const Case cases[] = {
      {Error(db::kNotFound), 404, "event_function_not_found",
       "That reusable function was not found."},
      {Wrap(db::kRevisionConflict, "update"), 409, "event_function_revision_conflict",
       "That reusable function changed before this save completed."},
      {Error(db::kDuplicateName), 409, "event_function_duplicate_name",
       "A reusable function with that name already exists."},
      {Error("disk full"), 500, "event_function_failed", "fallback"},
  };
  for (const Case& c : cases) {
    auto answer = api::WriteScriptFunctionError(c.err, "fallback", {});
    EXPECT_EQ(answer.status, c.status) << c.code;
    // The exact comparison also proves that with an empty third argument the body has only code
    // and message, and no validation entry.
    EXPECT_EQ(Parse(answer), JSONValue({{"code", c.code}, {"message", c.message}}));
  }
}

// A managed definition's script: refused without the switch; with it, only from this machine
// and with the header "1" or "true" in any letter case.
TEST_F(EventsApiTest, ManagedDefinitionOverride) {
  with_events_ = true;
  dev_managed_event_override_ = true;
  Start(true);
  // Puts the managed definitions into the store; without this step the lookup below would find
  // none.
  ASSERT_TRUE(events_->SyncManagedDefinitions().has_value());
  const std::string owner = AccessToken("owner");
  JSONValue def = DefinitionNamed(owner, "vesk.player_join.default_logger");
  ASSERT_TRUE(def.is_object());
  const std::string id = def["id"].get<std::string>();
  // Sends one update with the given header and peer address. Both go through fixture fields that
  // outlive the call, so the headers are cleared first, or those of earlier cases would pile up.
  // An empty header string sends no override header at all. The revision is written into the
  // script, so each accepted save really changes the text, for example to "changed 1".
  auto update = [&](const std::string& header, const std::string& peer, int revision) {
    extra_headers_.clear();
    if (!header.empty()) extra_headers_.emplace_back("X-Vesk-Dev-Managed-Event-Override", header);
    remote_ip_ = peer;
    JSONValue body = {{"name", def["name"]},
                      {"eventTypeKey", "player.join"},
                      {"script", "log(\"changed " + std::to_string(revision) + "\")"},
                      {"baseRevision", revision}};
    return Call("PUT", "/api/events/" + id, body.dump(), owner);
  };
  int revision = def["revision"].get<int>();
  struct Case {
    const char* header;
    const char* peer;
    bool allowed;
  };
  const Case cases[] = {
      {"TRUE", "127.0.0.1", true}, {" tRuE ", "127.0.0.1", true}, {"1", "::1", true},
      {"true", "10.0.0.5", false}, {"yes", "127.0.0.1", false},   {"", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " from " + c.peer);
    auto resp = update(c.header, c.peer, revision);
    if (c.allowed) {
      ASSERT_EQ(resp.status, 200) << resp.body;
      // An accepted update moves the revision on, and the next case must send the new one or it
      // would meet a conflict. Refused updates change nothing, so the number is kept after them.
      revision = Parse(resp)["event"]["revision"].get<int>();
    } else {
      EXPECT_EQ(resp.status, 400) << resp.body;
      EXPECT_EQ(Parse(resp), JSONValue({{"code", "event_definition_invalid"},
                                        {"message",
                                         "managed event definitions only allow enabled and order "
                                         "changes"}}));
    }
  }
  remote_ip_ = "127.0.0.1";
  // The last case left extra_headers_ empty, so this delete carries no override header.
  auto resp = Call("DELETE", "/api/events/" + id, "", owner);
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(Parse(resp), JSONValue({{"code", "event_delete_forbidden"},
                                    {"message", "managed event definitions cannot be deleted"}}));
}

TEST_F(EventsApiTest, OverrideNeedsTheConfigSwitch) {
  with_events_ = true;
  Start(true);
  ASSERT_TRUE(events_->SyncManagedDefinitions().has_value());
  const std::string owner = AccessToken("owner");
  JSONValue def = DefinitionNamed(owner, "vesk.player_join.default_logger");
  // The same header value is accepted in the test above, where the switch is on; here
  // dev_managed_event_override_ keeps its default.
  extra_headers_.emplace_back("X-Vesk-Dev-Managed-Event-Override", "TRUE");
  JSONValue body = {{"name", def["name"]},
                    {"eventTypeKey", "player.join"},
                    {"script", "log(\"changed\")"},
                    {"baseRevision", def["revision"]}};
  auto resp = Call("PUT", "/api/events/" + def["id"].get<std::string>(), body.dump(), owner);
  EXPECT_EQ(resp.status, 400) << resp.body;
  EXPECT_EQ(Parse(resp)["message"],
            "managed event definitions only allow enabled and order changes");
  // Internal types stay hidden from the list; the scriptable ones are listed.
  auto list = Parse(Call("GET", "/api/events", "", owner))["events"];
  for (const auto& e : list) {
    EXPECT_NE(e["eventTypeKey"], "mod.ready");
    EXPECT_NE(e["eventTypeKey"], "transport.backpressure");
  }
  // Without this, an empty list would pass the loop above with nothing compared.
  EXPECT_FALSE(list.empty());
}

// The sensitive reads of a preview, saved definition and function: each built-in and the
// permission it needs beyond events.view and events.manage. Without it the preview is refused;
// with it, it runs.
TEST_F(EventsApiTest, SensitiveReadsNeedTheirPermissions) {
  with_events_ = true;
  Start(true);
  struct Case {
    const char* script;
    std::vector<std::string> needs;
  };
  // The order inside needs matters: the first entry is the one given to the user who holds only
  // part. The last script needs nothing more and serves as the control, so even the user with just
  // the base permissions may run it.
  const std::vector<Case> cases = {
      {"log(getLivePlayerRoster())", {"players.view", "players.view_sensitive"}},
      {"log(resolvePlayerIdentity(\"Alpha\"))", {"players.view", "players.view_sensitive"}},
      {"log(player(\"Alpha\"))", {"players.view", "players.view_sensitive"}},
      {"log(player_exists(\"Alpha\"))", {"players.view"}},
      {"log(player_online(\"Alpha\"))", {"players.view"}},
      {"log(player_banned(\"Alpha\"))", {"players.view"}},
      {"log(gs_status())", {"server.view"}},
      {"log(discord_user_in_guild(\"1\"))", {"discord.view"}},
      {"log(\"nothing sensitive\")", {}},
  };
  const std::vector<std::string> base = {"events.view", "events.manage"};
  // Numbers the users, because all cases share one store and each needs roles and users of its
  // own.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string body =
        JSONValue({{"eventTypeKey", "player.chat"}, {"script", c.script}}).dump();
    const std::string lacking = UserWithRole("lacking" + std::to_string(n), base);
    std::vector<std::string> all = base;
    all.insert(all.end(), c.needs.begin(), c.needs.end());
    const std::string holding = UserWithRole("holding" + std::to_string(n), all);
    ++n;
    auto refused = Call("POST", "/api/events/preview", body, lacking);
    if (c.needs.empty()) {
      EXPECT_EQ(refused.status, 200) << refused.body;
    } else {
      EXPECT_EQ(refused.status, 403) << refused.body;
      EXPECT_EQ(Parse(refused)["code"], "script_capability_forbidden");
      // Holding only part of what it needs is not enough.
      if (c.needs.size() > 1) {
        // For the first script this user has players.view but not players.view_sensitive. The
        // counter has already moved on, so the first one is named part1 next to lacking0 and
        // holding0.
        const std::string part =
            UserWithRole("part" + std::to_string(n), {base[0], base[1], c.needs[0]});
        EXPECT_EQ(Call("POST", "/api/events/preview", body, part).status, 403);
      }
      // Saving it enabled is refused the same way.
      const std::string definition = JSONValue({{"name", "Reader"},
                                                {"eventTypeKey", "player.chat"},
                                                {"script", c.script},
                                                {"enabled", true}})
                                         .dump();
      // The lacking user does hold events.manage, so this 403 too comes from what the script
      // reads.
      EXPECT_EQ(Call("POST", "/api/events", definition, lacking).status, 403);
    }
    auto allowed = Call("POST", "/api/events/preview", body, holding);
    EXPECT_EQ(allowed.status, 200) << allowed.body;
  }
}

// A preview by a caller who may not list the stored globals shows none of them, not even
// through what the script logs; one who may sees them.
TEST_F(EventsApiTest, PreviewShowsStoredGlobalsOnlyToWhoMayListThem) {
  with_events_ = true;
  Start(true);
  // Writes the global straight into the store, outside any preview, so the previews below find a
  // value that an earlier script could have left.
  auto st = db::ExecuteEventScriptGlobals(*store_, "owner-task", store_->Now(),
                                          [](db::EventScriptGlobalScope& scope) -> Status {
                                            db::EventScriptGlobalValue v;
                                            v.kind = "string";
                                            v.string_value = "owner-secret-value";
                                            scope.Set("secret", v);
                                            return {};
                                          });
  ASSERT_TRUE(st.has_value());
  const std::string editor = UserWithRole("editor", {"events.view", "events.manage"});
  const std::string developer =
      UserWithRole("developer", {"events.view", "events.manage", "events.develop"});
  // Confirms the premise: events.view and events.manage do not allow listing the globals. The
  // developer differs from this user only by events.develop.
  EXPECT_EQ(Call("GET", "/api/events/globals", "", editor).status, 403);
  // The script reads the stored global and sets a new one, so a single answer shows both what is
  // hidden and what the preview itself wrote.
  const std::string body = JSONValue({{"eventTypeKey", "player.chat"},
                                      {"script", "log(global.secret)\nset global.seen = 1"}})
                               .dump();
  auto hidden = Call("POST", "/api/events/preview", body, editor);
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  EXPECT_EQ(hidden.body.find("owner-secret-value"), std::string::npos) << hidden.body;
  // Searches for the name in quotes, as a JSON key. The plain word also occurs in the script as
  // global.secret, which this search does not match.
  EXPECT_EQ(hidden.body.find("\"secret\""), std::string::npos) << hidden.body;
  // The preview's own write is still reported, so the missing secret is not merely the result of
  // an answer without globals.
  EXPECT_NE(hidden.body.find("\"seen\""), std::string::npos) << hidden.body;
  auto shown = Call("POST", "/api/events/preview", body, developer);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_NE(shown.body.find("owner-secret-value"), std::string::npos) << shown.body;
}

// With every preview slot taken by a preview that blocks, one more is answered 429 at once
// with its code, text and Retry-After; once they end, previews run again.
TEST_F(EventsApiTest, PreviewsBeyondTheSlotsGet429) {
  // The test keeps its own pointer to the backend it hands to the server, so it can wait for the
  // previews inside it and release them later.
  auto backend = std::make_shared<eventing::testing::BlockingBackend>();
  with_events_ = true;
  events_options_.backend = backend;
  events_options_.max_running_previews = 2;
  Start(true);
  const std::string owner = AccessToken("owner");
  const std::string body =
      JSONValue({{"eventTypeKey", "player.chat"}, {"script", "log($uptime_seconds)"}}).dump();
  std::vector<std::future<http::Response>> running;
  for (int i = 0; i < 2; ++i) {
    // The async policy starts a thread for each call; a deferred one would not run until get().
    // The lambda refers to body and owner, which are declared before the futures and so are
    // destroyed after them.
    running.push_back(std::async(std::launch::async,
                                 [&] { return Call("POST", "/api/events/preview", body, owner); }));
  }
  // Both previews must be inside the backend before the next request goes out, or it could still
  // find a free slot and block as well.
  ASSERT_TRUE(backend->WaitEntered(2));
  // Runs on the test's own thread, so it has to be refused without waiting: if it queued for a
  // slot, Release() below would never be reached.
  auto busy = Call("POST", "/api/events/preview", body, owner);
  EXPECT_EQ(busy.status, 429) << busy.body;
  EXPECT_EQ(Parse(busy)["code"], "event_preview_busy");
  EXPECT_EQ(Parse(busy)["message"], "Too many script previews are running; try again shortly.");
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  // Other endpoints answer meanwhile.
  EXPECT_EQ(Call("GET", "/api/events/catalog", "", owner).status, 200);
  // Must come before get(), which waits for previews that cannot end until they are released.
  backend->Release();
  for (auto& f : running) EXPECT_EQ(f.get().status, 200);
  // Both earlier previews have finished by now, so a 200 here shows that they gave their slots
  // back.
  EXPECT_EQ(Call("POST", "/api/events/preview", body, owner).status, 200);
}

}  // namespace events_api
}  // namespace vesk::testing
