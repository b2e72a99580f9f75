// Setup, login and session endpoints: from a fresh installation to a working session.
// The account logic lives in the store; these handlers validate, map the store's outcome to
// a status and code, and close the live connections of sessions that end.
#include "api/session_handlers.h"

#include <string>

#include "api/account_rules.h"
#include "api/body.h"
#include "api/error_map.h"
#include "api/response.h"
#include "auth/username.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "db/errors.h"
#include "db/owner.h"
#include "db/sessions.h"
#include "db/tickets.h"

namespace vesk::api {
namespace {

// Counted in bytes, not letters: five two-byte UTF-8 letters make 10 and pass. Owner setup and
// password change both use it.
constexpr size_t kMinPasswordBytes = 10;

// Reads the named text fields of the request object; false when the body or a field does
// not decode (the caller answers "invalid_json").
bool ReadTextFields(http::Request& req,
                    std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  auto obj = ReadRequestObject(req);
  if (!obj) return false;
  // Fields decode in the order listed and the first failure ends the loop, so earlier targets may
  // already be filled. Callers must return on false without using them.
  for (const auto& [name, out] : fields) {
    if (!JSONGet(*obj, name, out)) return false;
  }
  return true;
}

// The result owns its text, so a caller may assign it back over its own argument, as setup does
// with the token.
std::string Trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

// Writes one complete object, so the caller must have written its key first. The single flag
// drives every part, which keeps them in agreement: true gives "needs_owner_bootstrap", a "fail"
// check and the action "finish_owner_setup"; false gives "login_available", "pass" and "login".
void WriteReadiness(JSONWriter& w, bool owner_required) {
  w.BeginObject();
  w.Field("overall", owner_required ? "needs_owner_bootstrap" : "login_available");
  w.Key("checks").BeginArray().BeginObject();
  w.Field("key", "owner_bootstrap");
  w.Field("status", owner_required ? "fail" : "pass");
  w.Field("summary", owner_required ? "Owner bootstrap required" : "Owner login available");
  w.EndObject().EndArray();
  w.Key("nextAction").BeginObject();
  if (owner_required) {
    w.Field("kind", "finish_owner_setup");
    w.Field("title", "Finish owner bootstrap");
    w.Field("description",
            "Enter the startup bootstrap token and create the first owner account before normal "
            "management can continue.");
    // Only this branch writes the label, so a reader of the answer must treat the key as optional.
    w.Field("primaryActionLabel", "Finish setup");
  } else {
    w.Field("kind", "login");
    w.Field("title", "Sign in to continue");
    w.Field("description",
            "Log in with an enabled account to load the full managed-server status.");
  }
  w.EndObject();
  w.EndObject();
}

// Works for a type that has a db::WriteJSON overload. The status is fixed at 200, so call it only
// with a value whose result has been checked.
template <class T>
http::Response JSONOf(const T& value) {
  JSONWriter w;
  db::WriteJSON(w, value);
  return JSONResponse(200, w.Take());
}

// In these tables the row with nullptr is the fallback for errors that no other row names; it
// stands last, after the specific ones.
constexpr ErrorRow kSetupStatusErrors[] = {
    {nullptr, 500, "status_unavailable", "The setup status could not be loaded."},
};

constexpr ErrorRow kSetupInitializeErrors[] = {
    {&db::kOwnerAlreadyInitialized, 409, "owner_already_initialized",
     "Owner setup already completed."},
    {&db::kBootstrapTokenInvalid, 401, "bootstrap_token_invalid",
     "The owner bootstrap token was not accepted."},
    {&db::kUsernameExists, 409, "username_taken", "That username is already in use."},
    {nullptr, 500, "owner_setup_failed", "The owner account could not be created."},
};

// Only refused credentials answer 401. Other errors fall to 500, so a failing database is not
// reported to the user as a wrong password.
constexpr ErrorRow kLoginErrors[] = {
    {&db::kInvalidCredentials, 401, "invalid_credentials",
     "The provided credentials were not accepted."},
    {nullptr, 500, "login_failed", "The login attempt could not be completed."},
};

// The same store error as at login, but here it concerns the current password, hence a table with
// its own wording.
constexpr ErrorRow kChangePasswordErrors[] = {
    {&db::kInvalidCredentials, 401, "invalid_credentials",
     "The current password was not accepted."},
    {nullptr, 500, "password_change_failed", "The password could not be changed."},
};

// Three different store errors share one status, code and text, so the answer does not reveal
// whether the session was unknown, expired or refused.
constexpr ErrorRow kRefreshErrors[] = {
    {&db::kSessionNotFound, 401, "refresh_rejected", "The saved session could not be refreshed."},
    {&db::kSessionExpired, 401, "refresh_rejected", "The saved session could not be refreshed."},
    {&db::kInvalidCredentials, 401, "refresh_rejected",
     "The saved session could not be refreshed."},
    {nullptr, 500, "refresh_failed", "The session refresh could not be completed."},
};

constexpr ErrorRow kLogoutErrors[] = {
    {&db::kSessionNotFound, 401, "logout_rejected", "The session could not be logged out."},
    {&db::kInvalidCredentials, 401, "logout_rejected", "The session could not be logged out."},
    {nullptr, 500, "logout_failed", "The logout request could not be completed."},
};

// There is no refusal row: the route has already demanded a session, so a failure to issue is
// answered as the server's own.
constexpr ErrorRow kWSTicketErrors[] = {
    {nullptr, 500, "ws_ticket_failed", "The WebSocket ticket could not be issued."},
};

// GET /api/setup/status
http::Response HandleSetupStatus(ApiContext& ctx, http::Request&, const db::SessionContext&) {
  auto status = db::SetupStatus(ctx.store);
  if (!status) return MapError(status.error(), kSetupStatusErrors);
  JSONWriter w;
  w.BeginObject().Field("authState", status->state).Field("message", status->message);
  w.Key("readiness");
  // Only this exact state selects the setup branch; any other state the store reports is shown as
  // ready for login.
  WriteReadiness(w, status->state == "owner_bootstrap_required");
  w.EndObject();
  return JSONResponse(200, w.Take());
}

// POST /api/setup/initialize
http::Response HandleSetupInitialize(ApiContext& ctx, http::Request& req,
                                     const db::SessionContext&) {
  std::string token, username, password;
  if (!ReadTextFields(req, {{"token", &token}, {"username", &username}, {"password", &password}})) {
    return InvalidJSON();
  }
  token = Trimmed(token);
  username = Trimmed(username);
  // Token and username are trimmed before this test, so one made of blanks counts as missing. The
  // password is taken as sent: two spaces and eight letters make 10 bytes and pass.
  if (token.empty() || username.empty() || password.size() < kMinPasswordBytes) {
    return ErrorResponse(400, "invalid_owner_setup",
                         "A bootstrap token, owner username, and a password of at least 10 "
                         "characters are required.");
  }
  // The rule every other account's name follows: a first owner named otherwise could not
  // save its own operator record later.
  if (std::string msg = auth::ValidateUsername(username); !msg.empty()) {
    return ErrorResponse(400, "invalid_owner_setup", msg);
  }
  auto done = db::InitializeOwner(ctx.store, token, username, password);
  if (!done) return MapError(done.error(), kSetupInitializeErrors);
  JSONWriter w;
  // The answer carries no session; the new owner still has to log in.
  w.BeginObject().Field("initialized", true).EndObject();
  return JSONResponse(200, w.Take());
}

// POST /api/auth/login
http::Response HandleLogin(ApiContext& ctx, http::Request& req, const db::SessionContext&) {
  std::string username, password;
  if (!ReadTextFields(req, {{"username", &username}, {"password", &password}})) {
    return InvalidJSON();
  }
  // Length and emptiness are not checked here; the store alone decides whether the pair is
  // accepted.
  auto session = db::LoginOwner(ctx.store, Trimmed(username), password);
  if (!session) return MapError(session.error(), kLoginErrors);
  return JSONOf(*session);
}

// POST /api/auth/change-password
http::Response HandleChangePassword(ApiContext& ctx, http::Request& req,
                                    const db::SessionContext& session) {
  std::string current, next;
  if (!ReadTextFields(req, {{"currentPassword", &current}, {"newPassword", &next}})) {
    return InvalidJSON();
  }
  current = Trimmed(current);
  if (current.empty() || next.size() < kMinPasswordBytes) {
    return ErrorResponse(400, "invalid_password_change",
                         "The current password and a new password of at least 10 characters "
                         "are required.");
  }
  auto revoked = db::ChangeOwnerPassword(ctx.store, current, next, session);
  if (!revoked) {
    // A new password that bcrypt cannot take (over 72 bytes, or holding a NUL) is the caller's
    // to change, answered as user creation answers it, not as a failure of the server.
    if (auto refused = PasswordHashRefusal(revoked.error(), "invalid_password_change")) {
      return *refused;
    }
    // Reached only after the hash refusal was ruled out. Tried first, the table's fallback would
    // turn such a password into a 500.
    return MapError(revoked.error(), kChangePasswordErrors);
  }
  // Runs only once the store has reported success, and closes the connections of exactly the
  // sessions it returned. A failed change leaves live connections alone.
  ctx.DisconnectSessions(*revoked, "password_changed");
  JSONWriter w;
  // Always true here, whereas a user update works it out from whether the caller's own session was
  // revoked.
  w.BeginObject().Field("passwordChanged", true).Field("reauthRequired", true).EndObject();
  return JSONResponse(200, w.Take());
}

// POST /api/auth/refresh
http::Response HandleRefresh(ApiContext& ctx, http::Request& req, const db::SessionContext&) {
  std::string refresh_token;
  if (!ReadTextFields(req, {{"refreshToken", &refresh_token}})) return InvalidJSON();
  // The route is public, so the refresh token in the body is the only credential and no session
  // context is consulted.
  auto session = db::RefreshSession(ctx.store, Trimmed(refresh_token));
  if (!session) return MapError(session.error(), kRefreshErrors);
  return JSONOf(*session);
}

// POST /api/auth/logout
http::Response HandleLogout(ApiContext& ctx, http::Request& req, const db::SessionContext&) {
  std::string refresh_token;
  if (!ReadTextFields(req, {{"refreshToken", &refresh_token}})) return InvalidJSON();
  // The client sends a refresh token, not a session id; the store returns the id of the session it
  // ended, which is needed to find the live connections.
  auto session_id = db::LogoutSession(ctx.store, Trimmed(refresh_token));
  if (!session_id) return MapError(session_id.error(), kLogoutErrors);
  // The call takes a list of sessions, so the single id is wrapped in braces.
  ctx.DisconnectSessions({*session_id}, "session_revoked");
  JSONWriter w;
  w.BeginObject().Field("loggedOut", true).EndObject();
  return JSONResponse(200, w.Take());
}

// GET /api/auth/me
http::Response HandleMe(ApiContext&, http::Request&, const db::SessionContext& session) {
  // Answers purely from the session context that came with the request: there is no store call,
  // hence no error path.
  JSONWriter w;
  w.BeginObject().Key("permissions");
  db::WriteJSON(w, session.permissions);
  w.Key("user");
  db::WriteJSON(w, session.user);
  w.EndObject();
  return JSONResponse(200, w.Take());
}

// POST /api/auth/ws-ticket
http::Response HandleWSTicket(ApiContext& ctx, http::Request&, const db::SessionContext& session) {
  // The ticket is bound to this session and spent when "/ws/events" consumes it, so a client needs
  // a new one for each connection it opens.
  auto ticket = db::IssueWSTicket(ctx.store, session);
  if (!ticket) return MapError(ticket.error(), kWSTicketErrors);
  return JSONOf(*ticket);
}

}  // namespace

// Password change, "me" and the ticket demand a session, and their handlers rely on the context
// they receive. The other rows are public and ignore that parameter; refresh and logout identify
// the session by the token in the body. Keep the body limit in step with the access kind when
// adding a row.
std::vector<Route> SessionRoutes() {
  return {
      {"GET", "/api/setup/status", kPublic, "", kBodyLimitWithoutSession, HandleSetupStatus},
      {"POST", "/api/setup/initialize", kPublic, "", kBodyLimitWithoutSession,
       HandleSetupInitialize},
      {"POST", "/api/auth/login", kPublic, "", kBodyLimitWithoutSession, HandleLogin},
      {"POST", "/api/auth/change-password", kSession, "", kBodyLimitWithSession,
       HandleChangePassword},
      {"POST", "/api/auth/refresh", kPublic, "", kBodyLimitWithoutSession, HandleRefresh},
      {"POST", "/api/auth/logout", kPublic, "", kBodyLimitWithoutSession, HandleLogout},
      {"GET", "/api/auth/me", kSession, "", kBodyLimitWithSession, HandleMe},
      {"POST", "/api/auth/ws-ticket", kSession, "", kBodyLimitWithSession, HandleWSTicket},
  };
}

}  // namespace vesk::api
