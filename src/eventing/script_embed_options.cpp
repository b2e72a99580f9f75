// Embed options of discord_embed and discord_embed_send: the colour and address checks.
#include <curl/curl.h>

#include <cmath>
#include <memory>

#include "base/number.h"
#include "base/text.h"
#include "eventing/script_backend_discord.h"

namespace vesk::eventing {

using script::ScriptObjectEntry;
using script::ScriptValue;

namespace {

constexpr const char* kColorError = "color must use the #RRGGBB form";

// A base-16 integer with an optional sign, nothing else.
std::optional<int64_t> ParseHex(std::string_view text) {
  // A sign with no digits after it, an empty text and any character that is no hex digit all give
  // no value.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    n = n * 16 + digit;  // at most six digits: no overflow
  }
  return negative ? -n : n;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Whether `text` parses as an absolute URL whose scheme is http or https.
bool IsHTTPURL(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return false;
  // The flag lets curl parse schemes it has no support for, so the comparison below decides. No
  // default scheme is asked for, so a text without one, such as "example.com/a.png", fails here.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return false;
  }
  const std::string lowered = AsciiToLower(scheme);
  curl_free(scheme);
  return lowered == "http" || lowered == "https";
}

}  // namespace

// Null, none and blank text give 0 and no error. "#FF8000" gives 16744448, and the number 255.9 is
// cut to 255.
Result<int64_t> ParseEmbedColor(const ScriptValue& value) {
  if (value.IsNull() || value.IsNone()) return 0;
  if (value.IsNumber()) {
    const double n = std::trunc(value.Number());
    // A value no 64-bit integer holds has no colour to give.
    if (!std::isfinite(n) || n < -9.2e18 || n > 9.2e18) return Fail(Error(kColorError));
    return static_cast<int64_t>(n);
  }
  const std::string text = value.String();
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return 0;
  if (trimmed.front() == '#') {
    // Seven characters are the '#' and six digits, so the short form "#FFF" is refused. This check
    // also keeps ParseHex within the length it relies on.
    if (trimmed.size() != 7) return Fail(Error(kColorError));
    std::optional<int64_t> n = ParseHex(trimmed.substr(1));
    if (!n) return Fail(Error(kColorError));
    return *n;
  }
  Result<int64_t> n = ParseInt(trimmed);
  if (!n) return Fail(Error(kColorError));
  return *n;
}

// A blank value means no address and passes as an empty string. The key serves only the error
// text, as in "imageUrl must be an http or https URL".
Result<std::string> ParseEmbedURL(std::string_view key, const ScriptValue& value) {
  const std::string text = value.String();
  std::string trimmed(TrimSpace(text));
  if (trimmed.empty()) return std::string();
  if (!IsHTTPURL(trimmed)) return Failf("{} must be an http or https URL", key);
  return trimmed;
}

Result<std::optional<DiscordEmbedOptions>> BuildEmbedOptions(const ScriptValue& options) {
  // A value that is no object, or an empty one, gives no options at all. An object with only
  // unknown keys gives options with every field at its default.
  if (!options.IsObject() || options.Size() == 0) return std::optional<DiscordEmbedOptions>();
  DiscordEmbedOptions out;
  if (const ScriptValue* color = options.Find("color")) {
    // The first bad member ends the build with its error; no partly filled options are returned.
    VESK_ASSIGN_OR_RETURN(out.color, ParseEmbedColor(*color));
  }
  // Pairs each script key with the field it fills, so the three addresses share one check. The
  // pointers lead into `out`, which outlives the loop.
  struct Address {
    std::string_view key;
    std::string* field;
  };
  for (const Address& address : {Address{"url", &out.url}, Address{"imageUrl", &out.image_url},
                                 Address{"thumbnailUrl", &out.thumbnail_url}}) {
    if (const ScriptValue* value = options.Find(address.key)) {
      VESK_ASSIGN_OR_RETURN(*address.field, ParseEmbedURL(address.key, *value));
    }
  }
  if (const ScriptValue* footer = options.Find("footer")) {
    out.footer = std::string(TrimSpace(footer->String()));
  }
  return std::optional<DiscordEmbedOptions>(std::move(out));
}

Result<ParsedEmbed> ParseEmbedObject(const ScriptValue& embed) {
  // Only the members present are copied, so an embed with none of these keys ends up with no
  // options, and its other members never reach BuildEmbedOptions.
  std::vector<ScriptObjectEntry> members;
  for (std::string_view key : {"color", "url", "footer", "imageUrl", "thumbnailUrl"}) {
    if (const ScriptValue* value = embed.Find(key)) members.emplace_back(std::string(key), *value);
  }
  ParsedEmbed out;
  VESK_ASSIGN_OR_RETURN(out.options,
                        BuildEmbedOptions(ScriptValue::FromObject(std::move(members))));
  // A missing member reads as an empty text, the same as a blank one; these three texts cannot
  // fail the parse.
  const auto text = [&](std::string_view key) {
    const ScriptValue* value = embed.Find(key);
    return value == nullptr ? std::string() : std::string(TrimSpace(value->String()));
  };
  out.title = text("title");
  out.description = text("description");
  out.content = text("content");
  return out;
}

}  // namespace vesk::eventing
