/*
 * Builds the API's common answers and writes the console lines for failed ones. Error answers pass
 * through JSONResponse with a "code" key, which LogFailedAnswer later reads back by parsing the
 * body. A cause travels beside the body and reaches just the console. The two refusal loggers
 * choose by status and leave 500 and above to the router, so a failure is not logged twice.
 */
#include "api/response.h"

#include "base/json.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"

namespace vesk::api {

http::Response JSONResponse(int status, std::string body) {
  http::Response resp;
  resp.status = status;
  resp.headers.emplace_back("Content-Type", "application/json");
  body.push_back('\n');
  resp.body = std::move(body);
  return resp;
}

std::string ErrorBody(std::string_view code, std::string_view message) {
  JSONWriter w;
  w.BeginObject().Field("code", code).Field("message", message).EndObject();
  return w.Take();
}

http::Response ErrorResponse(int status, std::string_view code, std::string_view message) {
  return JSONResponse(status, ErrorBody(code, message));
}

http::Response ErrorResponse(int status, std::string_view code, std::string_view message,
                             const std::map<std::string, std::string>& field_errors) {
  JSONWriter w;
  w.BeginObject().Field("code", code).Field("message", message).Key("fieldErrors").BeginObject();
  // An empty map still gives "fieldErrors":{}, so the key is there whenever this overload is used.
  for (const auto& [field, text] : field_errors) w.Field(field, text);
  w.EndObject().EndObject();
  return JSONResponse(status, w.Take());
}

http::Response WithCause(http::Response resp, const Error& cause) {
  // Replaces a cause that was set earlier.
  resp.cause = cause.message();
  return resp;
}

namespace {

// A text as it may stand in one console line: quoted (%q) when it holds a control character,
// so that a request path or a failure's text cannot start a line of its own.
std::string OneLine(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes of UTF-8 text would be negative where char is signed, count as below
    // 0x20, and get ordinary names quoted.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return GoQuote(text);
  }
  return std::string(text);
}

}  // namespace

void LogFailedAnswer(const http::Request& req, const http::Response& resp) {
  std::string code;
  // A body that is not a JSON object, such as the plain 404, leaves the code empty and the line
  // goes without it.
  if (auto body = ParseJSON(resp.body); body && body->is_object()) {
    if (auto it = body->find("code"); it != body->end() && it->is_string()) {
      code = it->get<std::string>();
    }
  }
  std::string line =
      fmt::format("api: {} {}: {}", OneLine(req.method), OneLine(req.path), resp.status);
  if (!code.empty()) line += " " + OneLine(code);
  if (!resp.cause.empty()) line += ": " + OneLine(resp.cause);
  LogLine(line);
}

void LogRefusal(const http::Request& req, const http::Response& resp) {
  // Statuses under 400 are not filtered out, so callers must pass refusals alone; LogIfRefused
  // does that check itself.
  if (resp.status < 500) LogFailedAnswer(req, resp);
}

void LogIfRefused(const http::Request& req, http::Response& resp) {
  if (resp.status < 400 || resp.status >= 500) return;
  if (resp.cause.empty()) {
    if (auto body = ParseJSON(resp.body); body && body->is_object()) {
      if (auto it = body->find("message"); it != body->end() && it->is_string()) {
        // The message is stored in the caller's response, which is why resp is not const.
        resp.cause = it->get<std::string>();
      }
    }
  }
  LogFailedAnswer(req, resp);
}

http::Response NotFound() { return http::Response::NotFound(); }

http::Response NoContent() {
  http::Response resp;
  resp.status = 204;
  return resp;
}

http::Response InvalidJSON() {
  return ErrorResponse(400, "invalid_json", "The request body could not be parsed.");
}

http::Response PermissionDenied() {
  return ErrorResponse(403, "permission_denied",
                       "Your operator session is not allowed to do that.");
}

}  // namespace vesk::api
