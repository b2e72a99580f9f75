// The answers every handler shares: JSON bodies, the {"code","message"} error body and the
// router's plain-text 404.
#pragma once

#include <map>
#include <string>
#include <string_view>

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
