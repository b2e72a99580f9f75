/*
 * Holds the request and response helpers that handlers call: header, query and path lookups, body
 * reading, the WebSocket handshake check, and URL decoding. Header lookups share one
 * case-insensitive scan of a list kept in order, while query lookups decode the raw text again on
 * each call. Body reads go through whatever source the request holds, and the request's limit is
 * passed along with each read. An in-memory source stands in when a body is set directly.
 */
#include "http/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace vesk::http {

// The result points into `headers`, so it is valid only until that list is changed or destroyed.
const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (AsciiEqualFold(k, name)) return &v;
  }
  return nullptr;
}

namespace {

// A body held in memory.
class MemoryBody final : public BodySource {
 public:
  explicit MemoryBody(std::string body) : body_(std::move(body)) {}
  Result<size_t> Read(char* buf, size_t n, uint64_t limit) override {
    // The whole size is checked, not just what is left, so an oversized body fails on the first
    // read with no byte handed out.
    if (body_.size() > limit) return Fail(kRequestBodyTooLarge);
    // `pos_` never passes the size, so the subtraction cannot wrap. Once all is read, `k` is 0,
    // which tells the caller the body has ended.
    const size_t k = std::min(n, body_.size() - pos_);
    std::memcpy(buf, body_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string body_;
  size_t pos_ = 0;
};

// True when one of the comma-separated tokens of the `name` headers equals `token`, letter
// case aside.
bool HeaderHasToken(const Request& req, std::string_view name, std::string_view token) {
  for (const std::string& value : req.HeaderValues(name)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      // With no comma left, `substr` takes all of `rest`. "keep-alive, Upgrade" gives
      // "keep-alive", then " Upgrade", which is trimmed before it is compared.
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (AsciiEqualFold(item, token)) return true;
    }
  }
  return false;
}

// The padded base64 form of 16 bytes: 22 characters of the standard alphabet, the last of
// which carries 2 bits (so its 4 low bits are zero), then "==".
bool IsWebSocketKey(std::string_view key) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The length test comes first because `substr(22)` and the indexing below rely on it.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i) {
    const size_t v = kAlphabet.find(key[i]);
    if (v == std::string_view::npos) return false;
    // 21 characters carry 126 of the 128 bits. 'Q' (16, low bits zero) may therefore come last,
    // but 'R' (17) may not.
    if (i == 21 && (v & 0x0f) != 0) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  const std::string* v = FindHeader(headers, name);
  return v ? *v : std::string();
}

bool Request::HasHeader(std::string_view name) const {
  return FindHeader(headers, name) != nullptr;
}

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (AsciiEqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::string Request::Query(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == key) return v;
  }
  return {};
}

// Tells a parameter with an empty value from an absent one, which Query cannot do. A pair that
// fails to decode counts as absent.
bool Request::HasQuery(std::string_view key) const {
  for (const auto& kv : ParseQuery(raw_query)) {
    if (kv.first == key) return true;
  }
  return false;
}

std::string Request::RemoteAddr() const {
  // Only IPv6 text contains a colon: "::1" with port 8080 becomes "[::1]:8080".
  if (remote_ip.find(':') != std::string::npos)
    return fmt::format("[{}]:{}", remote_ip, remote_port);
  return fmt::format("{}:{}", remote_ip, remote_port);
}

// The view points into `path_values`, so a later SetPathValue may invalidate it.
std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values) {
    if (key == name) return value;
  }
  return {};
}

// Overwrites a name already held, because PathValue stops at the first match and would never reach
// an appended duplicate.
void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [key, held] : path_values) {
    if (key == name) {
      held = std::move(value);
      return;
    }
  }
  path_values.emplace_back(std::move(name), std::move(value));
}

Result<size_t> Request::ReadBody(char* buf, size_t n) {
  // BodySource::Read requires `n` above zero, so an empty buffer is answered here, with the same 0
  // as the end of the body.
  if (!body_source || n == 0) return size_t{0};
  return body_source->Read(buf, n, body_limit);
}

// Collects from wherever earlier reads stopped. If a read fails, the part gathered so far is
// discarded and the error returned.
Result<std::string> Request::ReadWholeBody() {
  std::string out;
  char chunk[16 * 1024];
  for (;;) {
    VESK_ASSIGN_OR_RETURN(size_t n, ReadBody(chunk, sizeof chunk));
    if (n == 0) return out;
    out.append(chunk, n);
  }
}

void Request::SetBody(std::string body) {
  body_source = std::make_shared<MemoryBody>(std::move(body));
}

bool AsksForWebSocket(const Request& req) { return HeaderHasToken(req, "Upgrade", "websocket"); }

// The first failing check decides the error. A missing version or key header reads as "" and so
// fails its own check.
Status CheckWebSocketHandshake(const Request& req) {
  if (req.method != "GET") return Failf("websocket: the handshake must be a GET request");
  if (req.version < 11) return Failf("websocket: the handshake needs HTTP/1.1");
  if (!HeaderHasToken(req, "Connection", "upgrade")) {
    return Failf("websocket: 'upgrade' token not found in 'Connection' header");
  }
  if (!AsksForWebSocket(req)) {
    return Failf("websocket: 'websocket' token not found in 'Upgrade' header");
  }
  if (TrimSpace(req.Header("Sec-WebSocket-Version")) != "13") {
    return Failf("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (!IsWebSocketKey(TrimSpace(req.Header("Sec-WebSocket-Key")))) {
    return Failf(
        "websocket: 'Sec-WebSocket-Key' header must be the base64 form of a 16-byte value");
  }
  return {};
}

Response& Response::SetHeader(std::string_view name, std::string value) {
  // Erasing first leaves a single entry of that name, which moves to the end of the list.
  std::erase_if(headers, [&](const auto& kv) { return AsciiEqualFold(kv.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
  return *this;
}

std::string Response::Header(std::string_view name) const {
  const std::string* v = FindHeader(headers, name);
  return v ? *v : std::string();
}

Response Response::PlainError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(text) + "\n";
  return r;
}

Response Response::NotFound() { return PlainError(404, "404 page not found"); }

Result<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A digit past the end counts as invalid, so "%4" at the end of the text fails instead of
      // reading out of bounds.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, 3);
        return Failf("invalid URL escape \"{}\"", bad);
      }
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The result is a raw byte and is not checked as
      // UTF-8.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view part = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A semicolon is refused as a separator, so the whole pair is dropped.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty value.
    size_t eq = part.find('=');
    // Decoding comes after splitting, so an encoded "%26" or "%3D" stays part of its key or value.
    auto key = PercentDecode(part.substr(0, eq), true);
    auto value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace vesk::http
