/*
 * Turns a configured or received address into a checked Endpoint. Both public functions go through
 * Parse, which splits the text with libcurl's URL parser and applies the scheme, user and host
 * rules. Each then adjusts the target and rebuilds the url from the parts, with the port always
 * written out.
 */
#include "discord/endpoint.h"

#include <curl/curl.h>

#include <memory>

#include "base/text.h"

namespace vesk::discord {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies one part out and frees libcurl's string. A part that is absent gives an empty string,
// which Parse treats as missing.
std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  std::string out;
  if (curl_url_get(u, part, &text, flags) == CURLUE_OK && text != nullptr) out = text;
  curl_free(text);
  return out;
}

struct Schemes {
  std::string_view secure;
  std::string_view plain;
  std::string_view secure_port;
  std::string_view plain_port;
};

Result<Endpoint> Parse(std::string_view url, std::string_view what, const Schemes& schemes) {
  std::string text(TrimSpace(url));
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("{} {}: {}", what, GoQuote(text), why));
  };
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return bad("cannot parse the address");
  // The flag lets libcurl accept schemes it has no support for itself; the check against `schemes`
  // below decides which ones pass.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return bad("not a valid address");
  }
  Endpoint e;
  e.scheme = AsciiToLower(Part(u.get(), CURLUPART_SCHEME));
  if (e.scheme == schemes.secure) {
    e.tls = true;
  } else if (e.scheme == schemes.plain) {
    e.tls = false;
  } else {
    return bad(fmt::format("the scheme must be {}:// ({}:// only for a loopback host)",
                           schemes.secure, schemes.plain));
  }
  if (!Part(u.get(), CURLUPART_USER).empty()) return bad("user information is not allowed");
  e.host = Part(u.get(), CURLUPART_HOST);
  // libcurl returns an IPv6 host in brackets: "[::1]" is stored as "::1", and HostForURL puts the
  // brackets back.
  if (e.host.size() >= 2 && e.host.front() == '[' && e.host.back() == ']') {
    e.host = e.host.substr(1, e.host.size() - 2);
  }
  if (e.host.empty()) return bad("the host is missing");
  // Runs after the brackets are gone, so the loopback check sees the bare address.
  if (!e.tls && !IsLoopbackHost(e.host)) {
    return bad(fmt::format("{}:// is only allowed for a loopback host", schemes.plain));
  }
  e.port = Part(u.get(), CURLUPART_PORT);
  if (e.port.empty()) e.port = std::string(e.tls ? schemes.secure_port : schemes.plain_port);
  e.target = Part(u.get(), CURLUPART_PATH);
  if (e.target.empty()) e.target = "/";
  std::string query = Part(u.get(), CURLUPART_QUERY);
  if (!query.empty()) e.target += "?" + query;
  return e;
}

std::string HostForURL(const Endpoint& e) {
  return e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
}

}  // namespace

Result<Endpoint> GatewayEndpoint(std::string_view url, std::string_view what) {
  VESK_ASSIGN_OR_RETURN(Endpoint e, Parse(url, what, {"wss", "ws", "443", "80"}));
  // A path of "/" becomes "/?v=10&encoding=json", while "/?a=1" becomes
  // "/?a=1&v=10&encoding=json".
  e.target += e.target.find('?') == std::string::npos ? "?" : "&";
  e.target += "v=10&encoding=json";
  e.url = e.scheme + "://" + HostForURL(e) + ":" + e.port + e.target;
  return e;
}

Result<Endpoint> APIEndpoint(std::string_view url) {
  VESK_ASSIGN_OR_RETURN(Endpoint e,
                        Parse(url, "discord api address", {"https", "http", "443", "80"}));
  if (e.target.find('?') != std::string::npos) {
    return Fail(Errorf("discord api address {}: a query is not allowed", GoQuote(TrimSpace(url))));
  }
  while (e.target.size() > 1 && e.target.back() == '/') e.target.pop_back();
  if (e.target == "/") e.target.clear();
  e.url = e.scheme + "://" + HostForURL(e) + ":" + e.port + e.target;
  return e;
}

}  // namespace vesk::discord
