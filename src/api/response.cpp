#include "api/response.h"

#include "base/json_writer.h"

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
  for (const auto& [field, text] : field_errors) w.Field(field, text);
  w.EndObject().EndObject();
  return JSONResponse(status, w.Take());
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
