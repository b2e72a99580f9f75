// The answers every handler shares: JSON bodies, the {"code","message"} error body and the
// router's plain-text 404.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/message.h"

namespace vesk::api {

// `body` is compact JSON text; the answer carries it followed by one line feed, with the
// content type "application/json".
http::Response JSONResponse(int status, std::string body);

// {"code","message"}.
http::Response ErrorResponse(int status, std::string_view code, std::string_view message);
// {"code","message","fieldErrors"} for validation failures; field names sorted by bytes.
http::Response ErrorResponse(int status, std::string_view code, std::string_view message,
                             const std::map<std::string, std::string>& field_errors);

// `resp` with `cause` kept as its cause for the server's console (never sent): the router
// logs every answer of 500 or more with its cause (LogFailedAnswer).
http::Response WithCause(http::Response resp, const Error& cause);

// The console line of a failed answer: "api: METHOD PATH: STATUS CODE: CAUSE" (the path
// without its query, which may carry a ticket; the code from the JSON error body).
void LogFailedAnswer(const http::Request& req, const http::Response& resp);
// Logs a refusal (an answer under 500; the router logs the others) of an operation whose
// refusals the operator should see on the console: a start, stop or restart, a settings save.
void LogRefusal(const http::Request& req, const http::Response& resp);
// The same for an answer that may or may not be a refusal (4xx); its cause is the answer's own
// message when it has none.
void LogIfRefused(const http::Request& req, http::Response& resp);

// The plain-text "404 page not found" for an unknown path, method or sub-path.
http::Response NotFound();
// 204 with no body.
http::Response NoContent();

// The error body alone (for tests and the WebSocket refusals).
std::string ErrorBody(std::string_view code, std::string_view message);

// Fixed answers of the frame.
http::Response InvalidJSON();
http::Response PermissionDenied();

}  // namespace vesk::api
