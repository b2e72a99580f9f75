// The game's HTTP API under "/v1/api/" with Basic authentication (user "admin"), answering
// with the key names the game uses, plus modes that answer badly on purpose. One request
// per connection ("Connection: close"), which is all the system's client needs.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/fake_palserver.h"
#include "support/http_head.h"

namespace fakepal {
namespace {

using JSON = nlohmann::ordered_json;

// ReadRequest fills this and Handle reads it. A header that is repeated keeps the value seen last,
// because each field is assigned into the map in turn.
struct Request {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// Receives until the blank line that ends the head, then until the body is as long as
// Content-Length says. It returns false when the peer closes early, when the head grows too long
// or when the request line lacks two spaces; the caller then closes the connection without an
// answer.
bool ReadRequest(int fd, Request* req) {
  std::string data;
  char buf[4096];
  size_t header_end;
  // The search covers the whole buffer on each pass, so a separator split between two recv calls
  // is still found.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The size is tested before the append, so the head can pass 1 MiB by at most one buffer. This
    // bounds a client that never sends the blank line.
    if (n <= 0 || data.size() > (1 << 20)) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  std::string head = data.substr(0, header_end);
  // A recv may already have brought in the start of the body; the 4 skips the "\r\n\r\n" itself.
  std::string rest = data.substr(header_end + 4);
  vesk::testing::HttpHead parsed = vesk::testing::SplitHttpHead(head);
  const std::string& request_line = parsed.first_line;
  // For "GET /v1/api/info HTTP/1.1" the spaces are at 3 and 16, so the path is the 12 characters
  // from 4 on. With no space at all, sp1 + 1 wraps to 0 and the second search fails as well, which
  // is why both results can be tested afterwards.
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req->method = request_line.substr(0, sp1);
  req->path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (auto& [name, value] : parsed.fields) req->headers[LowerAscii(name)] = std::move(value);
  // Without a Content-Length header the body is taken as empty, and nothing more is read.
  size_t length = 0;
  if (auto it = req->headers.find("content-length"); it != req->headers.end()) {
    length = static_cast<size_t>(std::atoll(it->second.c_str()));
  }
  while (rest.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    rest.append(buf, static_cast<size_t>(n));
  }
  // Bytes beyond the announced length are dropped, since no second request is served on the
  // connection.
  req->body = rest.substr(0, length);
  return true;
}

// Turns three bytes into four characters and pads the rest with "=". For "admin", the bytes "adm"
// give "YWRt" and the two left over give "aW4=".
std::string Base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, which would wrap around for inputs shorter
  // than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended over the
    // neighbouring bits.
    uint32_t v = static_cast<unsigned char>(in[i]) << 16 |
                 static_cast<unsigned char>(in[i + 1]) << 8 | static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One byte left: its 8 bits fill two characters, the last 4 bits of the second being zero.
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1])
                                                               << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out += "=";
  }
  return out;
}

// Content-Length counts bytes, and an empty body goes out without a Content-Type. A failed send is
// not reported, as the connection is closed afterwards either way.
void Respond(int fd, int status, std::string_view reason, std::string_view body,
             std::string_view content_type = "application/json") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!body.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out.append(body);
  SendAll(fd, out);
}

// A configured text is sent as it stands, without being parsed, so a test can also supply fields
// that are missing or malformed.
std::string InfoJSON(Server& s) {
  return s.config.Get("info-json",
                      R"({"version":"v0.3.4.56710","servername":"Fake Palworld Server",)"
                      R"("description":"A fake server for tests",)"
                      R"("worldguid":"8E1A2B3C4D5E6F708192A3B4C5D6E7F8"})");
}

std::string MetricsJSON(Server& s) {
  if (s.config.Has("metrics-json")) return s.config.Get("metrics-json");
  // The steady clock keeps the uptime from jumping when the system time is changed; parts of a
  // second are cut off.
  auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.started)
          .count();
  return R"({"serverfps":59,"currentplayernum":2,"serverframetime":16.9492,)"
         R"("maxplayernum":32,"uptime":)" +
         std::to_string(uptime) + R"(,"days":4})";
}

std::string SettingsJSON(Server& s) {
  return s.config.Get("settings-json",
                      R"({"Difficulty":"None","DayTimeSpeedRate":1.0,"NightTimeSpeedRate":1.0,)"
                      R"("ExpRate":1.0,"bIsPvP":false,"ServerPlayerMaxNum":32,)"
                      R"("ServerName":"Fake Palworld Server","PublicPort":8211,)"
                      R"("RCONEnabled":true,"RESTAPIEnabled":true})");
}

// The member `name` of a JSON object, compared without regard to ASCII letter case.
const JSON* Member(const JSON& obj, std::string_view name) {
  // The result points into obj and is valid only while obj lives unchanged; anything but an object
  // has no members and gives null.
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // "userId" and "UserID" both match "userid". Of two members that differ only in case, the
    // first in the body's order wins, because ordered_json keeps that order.
    if (LowerAscii(it.key()) == LowerAscii(name)) return &it.value();
  }
  return nullptr;
}

// A list of `count` made-up players (about 230 bytes each), made once and kept: every request
// answers the same bytes.
const std::string& ManyPlayersJSON(int64_t count) {
  static std::once_flag once;
  static std::string json;
  // Connections run on threads of their own, so call_once makes the later ones wait until the text
  // is complete. Only the count of the first call matters.
  std::call_once(once, [count] {
    json = R"({"players":[)";
    for (int64_t i = 0; i < count; ++i) {
      // The comma goes before each player but the first, so a count of 0 still gives the valid
      // {"players":[]}.
      if (i > 0) json += ',';
      // Starting at 1000000 keeps the number at seven digits for the first nine million players,
      // so their entries are equally long.
      const std::string n = std::to_string(1000000 + i);
      json += R"({"name":"Player )" + n + R"(","accountName":"account_)" + n +
              R"(","playerId":"ID)" + n + R"(","userId":"steam_7656119000)" + n +
              R"(","ip":"127.0.0.1","ping":12.5,"location_x":100.5,"location_y":-200.25,)"
              R"("level":12,"building_count":3})";
    }
    json += "]}";
  });
  return json;
}

// Order matters here: the request is recorded, then come the modes that ignore the credentials,
// the login check, the modes that need a login, and last the routes. The descriptor stays open on
// return, for the caller to close.
void Handle(Server& server, int fd, const Request& req) {
  auto header = [&](const std::string& name) {
    auto it = req.headers.find(name);
    return it == req.headers.end() ? std::string() : it->second;
  };
  // Recorded before a mode takes effect, so requests that hang or are refused show up too.
  // JSONEscape turns line breaks in the body into escapes, which keeps one request on one line.
  server.AppendTo("request-log", "{\"method\":" + JSONEscape(req.method) +
                                     ",\"path\":" + JSONEscape(req.path) +
                                     ",\"authorization\":" + JSONEscape(header("authorization")) +
                                     ",\"userAgent\":" + JSONEscape(header("user-agent")) +
                                     ",\"contentType\":" + JSONEscape(header("content-type")) +
                                     ",\"body\":" + JSONEscape(req.body) + "}");
  server.Log("REST: " + req.method + " " + req.path);

  // With rest-mode=500 and rest-mode-path=/v1/api/info only that path fails, while /v1/api/players
  // answers normally. An empty rest-mode-path applies the mode to all paths.
  const std::string mode_path = server.config.Get("rest-mode-path");
  const std::string mode = mode_path.empty() || mode_path == req.path
                               ? server.config.Get("rest-mode", "normal")
                               : "normal";
  // Not a byte is sent; after the wait, 10 s by default, the client sees the connection close.
  if (mode == "hang") {
    std::this_thread::sleep_for(std::chrono::milliseconds(server.config.GetInt("hang-ms", 10000)));
    return;
  }
  if (mode == "close") return;
  if (mode == "truncated") {
    // The head promises more body than is sent before the connection closes.
    SendAll(fd,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
            "Connection: close\r\n\r\n{\"players\":");
    return;
  }
  if (mode == "endless-body") {
    // 200 with no length and a body that never ends (blanks after an opening brace), sent as
    // fast as the client takes it, until it goes away.
    if (!SendAll(fd,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 "Connection: close\r\n\r\n{")) {
      return;
    }
    const std::string blanks(64 * 1024, ' ');
    // The loop ends when a send fails, which is how the client's leaving shows up here.
    while (SendAll(fd, blanks)) {
    }
    return;
  }
  // The 14 announced bytes come in two parts: 11 at once and the 3 of "[]}" after the pause. A
  // patient client gets valid JSON, one with a shorter timeout half a body.
  if (mode == "slow-body") {
    SendAll(fd,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n"
            "Connection: close\r\n\r\n{\"players\":");
    std::this_thread::sleep_for(std::chrono::milliseconds(server.config.GetInt("hang-ms", 10000)));
    SendAll(fd, "[]}");
    return;
  }

  // The whole header value must match exactly, including the spelling of "Basic". Mode "401"
  // refuses even the right password.
  if (header("authorization") != "Basic " + Base64("admin:" + server.password) || mode == "401") {
    Respond(fd, 401, "Unauthorized", "Unauthorized", "text/plain");
    return;
  }
  if (mode == "403") {
    Respond(fd, 403, "Forbidden", "  Forbidden: admin access denied \n", "text/plain");
    return;
  }
  if (mode == "500") return Respond(fd, 500, "Internal Server Error", "");
  // rfind with position 0 tests for a prefix. "status-" has 7 characters, so "status-503" leaves
  // "503" for atoi.
  if (mode.rfind("status-", 0) == 0) {
    // Any code with an empty body and a reason phrase of the server's own.
    return Respond(fd, std::atoi(mode.c_str() + 7), "Server Phrase", "");
  }
  if (mode == "empty") return Respond(fd, 200, "OK", "");
  if (mode == "invalid") return Respond(fd, 200, "OK", "this is not json {", "text/plain");
  // This is well-formed JSON whose values have other types than in the normal answers, for example
  // a string where the list of players belongs.
  if (mode == "wrong-type") {
    return Respond(fd, 200, "OK",
                   R"({"players":"none","serverfps":"sixty","version":5,"Level":"x"})");
  }

  const std::string& p = req.path;
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  if (get && p == "/v1/api/info") return Respond(fd, 200, "OK", InfoJSON(server));
  if (get && p == "/v1/api/players") {
    // A configured players-count takes precedence over players-json.
    if (server.config.Has("players-count")) {
      return Respond(fd, 200, "OK", ManyPlayersJSON(server.config.GetInt("players-count", 0)));
    }
    return Respond(fd, 200, "OK", server.config.Get("players-json", DefaultPlayersJSON()));
  }
  if (get && p == "/v1/api/settings") return Respond(fd, 200, "OK", SettingsJSON(server));
  if (get && p == "/v1/api/metrics") return Respond(fd, 200, "OK", MetricsJSON(server));
  // From here on the method is POST. A GET for a path such as /v1/api/save gets 404 as well.
  if (!post) return Respond(fd, 404, "Not Found", "Not Found", "text/plain");

  // An empty body counts as {}, so save and stop can be posted without one. With exceptions turned
  // off, bad input gives a discarded value; an exception leaving this thread would end the
  // process.
  JSON body = JSON::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return Respond(fd, 400, "Bad Request", "Invalid JSON", "text/plain");
  }
  // A missing member or one that is not a string reads as "", because get<std::string> would throw
  // on another type.
  auto text = [&](std::string_view name) {
    const JSON* v = Member(body, name);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  if (p == "/v1/api/announce") {
    server.Log("Announce: " + text("message"));
    return Respond(fd, 200, "OK", "");
  }
  if (p == "/v1/api/kick" || p == "/v1/api/ban" || p == "/v1/api/unban") {
    // Only the presence of the member is checked; a userid given as a number passes and is logged
    // as empty.
    if (Member(body, "userid") == nullptr) {
      return Respond(fd, 400, "Bad Request", "userid is required", "text/plain");
    }
    // "/v1/api/" has 8 characters, so "/v1/api/kick" is logged as "kick".
    server.Log(p.substr(8) + ": " + text("userid") + " " + text("message"));
    return Respond(fd, 200, "OK", "");
  }
  if (p == "/v1/api/save") {
    server.Log("World saved");
    return Respond(fd, 200, "OK", "");
  }
  if (p == "/v1/api/shutdown") {
    const JSON* wait = Member(body, "waittime");
    // Only a JSON integer counts: 3 gives 3000 ms below, while "3", 3.0 or no value gives 0.
    int64_t seconds = wait != nullptr && wait->is_number_integer() ? wait->get<int64_t>() : 0;
    // The answer goes out before the exit is requested; with a delay of 0 the process could
    // otherwise end first.
    Respond(fd, 200, "OK", "");
    server.RequestExit(0, server.config.GetInt("shutdown-delay-ms", seconds * 1000));
    return;
  }
  if (p == "/v1/api/stop") {
    Respond(fd, 200, "OK", "");
    server.RequestExit(0, server.config.GetInt("shutdown-delay-ms", 500));
    return;
  }
  Respond(fd, 404, "Not Found", "Not Found", "text/plain");
}

}  // namespace

// Returns the port in use, which the kernel picks for rest-port 0, or -1 on failure. The
// connection threads hold server by reference, so it must outlive them.
int StartRestServer(Server& server) {
  return ServeLoopback("rest", static_cast<int>(server.config.GetInt("rest-port", 0)),
                       [&server](int c) {
                         Request req;
                         // This callback is the one place that closes c, whether or not a request
                         // could be read, so Handle must not close it.
                         if (ReadRequest(c, &req)) Handle(server, c, req);
                         ::shutdown(c, SHUT_WR);
                         ::close(c);
                       });
}

}  // namespace fakepal
