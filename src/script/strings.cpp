#include "script/strings.h"

#include "base/text.h"
#include "script/limits.h"

namespace vesk::script {
namespace {

constexpr char kOpenMarker = '\x01';   // an escaped "{{"
constexpr char kCloseMarker = '\x02';  // an escaped "}}"
// Goes before a literal byte that is one of these three, so that the text's own bytes never
// read as a marker.
constexpr char kQuoteMarker = '\x03';

bool IsMarker(char c) { return c == kOpenMarker || c == kCloseMarker || c == kQuoteMarker; }

Error LiteralError() { return Error("script string literal could not be parsed"); }

// The width of the valid UTF-8 sequence at `pos`, 0 for an invalid byte.
int ValidRuneWidth(std::string_view s, size_t pos) {
  if (static_cast<unsigned char>(s[pos]) < 0x80) return 1;
  DecodedRune d = DecodeRune(s, pos);
  return d.width == 1 && d.rune == kRuneError ? 0 : d.width;
}

}  // namespace

Result<std::string> ParseStringLiteral(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] == '\\') {
      std::string_view rest = raw.substr(i);
      if (HasPrefix(rest, "\\{{")) {
        out.push_back(kOpenMarker);
        i += 3;
        continue;
      }
      if (HasPrefix(rest, "\\}}")) {
        out.push_back(kCloseMarker);
        i += 3;
        continue;
      }
      if (rest.size() < 2) return Fail(LiteralError());
      switch (rest[1]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        default:
          return Fail(LiteralError());
      }
      i += 2;
      continue;
    }
    if (IsMarker(raw[i])) out.push_back(kQuoteMarker);
    int width = ValidRuneWidth(raw, i);
    if (width == 0) return Fail(LiteralError());
    out.append(raw.substr(i, static_cast<size_t>(width)));
    i += static_cast<size_t>(width);
  }
  return out;
}

std::optional<ScriptInterpolationReference> ParseInterpolatedReference(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  Result<VariablePath> ref = ParseVariablePath(trimmed);
  if (!ref) return std::nullopt;
  return ScriptInterpolationReference{std::string(trimmed), std::move(*ref)};
}

Result<std::vector<ScriptTemplateSegment>> ParseInterpolatedSegments(std::string_view decoded) {
  std::vector<ScriptTemplateSegment> segments;
  if (decoded.empty()) {
    segments.push_back({});
    return segments;
  }
  std::string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    segments.push_back({std::move(pending), nullptr});
    pending.clear();
  };
  size_t i = 0;
  while (i < decoded.size()) {
    char c = decoded[i];
    if (c == kOpenMarker || c == kCloseMarker) {
      pending += c == kOpenMarker ? "{{" : "}}";
      ++i;
      continue;
    }
    if (c == kQuoteMarker && i + 1 < decoded.size() && IsMarker(decoded[i + 1])) {
      pending += decoded[i + 1];
      i += 2;
      continue;
    }
    if (c == '{' && HasPrefix(decoded.substr(i), "{{")) {
      flush();
      size_t close = decoded.find("}}", i + 2);
      if (close == std::string_view::npos) return Fail(Error("unterminated {{...}} placeholder"));
      std::string_view inner = decoded.substr(i + 2, close - i - 2);
      if (inner.empty()) return Fail(Error("empty {{...}} placeholder is not allowed"));
      if (IsSpace(DecodeRune(inner, 0).rune) || IsSpace(DecodeLastRune(inner, inner.size()).rune)) {
        return Fail(Error(
            "placeholders must use tight syntax like {{local.message}} with no internal spaces"));
      }
      std::optional<ScriptInterpolationReference> ref = ParseInterpolatedReference(inner);
      if (!ref) return Fail(Error("placeholders may only reference $tokens, local.*, or global.*"));
      segments.push_back(
          {std::string(), std::make_unique<ScriptInterpolationReference>(std::move(*ref))});
      i = close + 2;
      continue;
    }
    int width = ValidRuneWidth(decoded, i);
    if (width == 0) return Fail(LiteralError());
    pending.append(decoded.substr(i, static_cast<size_t>(width)));
    i += static_cast<size_t>(width);
  }
  flush();
  return segments;
}

Result<ScriptExprPtr> ParseStringExpression(std::string_view decoded) {
  VESK_ASSIGN_OR_RETURN(std::vector<ScriptTemplateSegment> segments,
                        ParseInterpolatedSegments(decoded));
  bool has_placeholder = false;
  for (const ScriptTemplateSegment& segment : segments) has_placeholder |= segment.ref != nullptr;
  if (has_placeholder) return std::make_unique<ScriptInterpolatedString>(std::move(segments));
  return std::make_unique<ScriptLiteral>(ScriptValue::FromString(segments.front().literal));
}

Result<std::string> RenderInterpolatedString(std::span<const ScriptTemplateSegment> segments,
                                             ReferenceResolver resolve) {
  // Resolve every placeholder first and add up the length, so that an oversized result fails
  // before it is allocated, and as soon as the texts so far pass the limit (no more text forms
  // are made then). String values are used in place; other kinds need their text form, which
  // is charged as it is written. Each part is charged as it comes for its copy into the
  // result, so a run whose budget fails while the parts are gathered ends at the next part.
  std::vector<ScriptValue> values;
  std::vector<std::string> texts;
  values.reserve(segments.size());
  texts.reserve(segments.size());
  size_t total = 0;
  for (const ScriptTemplateSegment& segment : segments) {
    size_t bytes = 0;
    if (segment.ref == nullptr) {
      bytes = segment.literal.size();
      values.emplace_back();
      texts.emplace_back();
    } else {
      VESK_ASSIGN_OR_RETURN(ScriptValue value, resolve(segment.ref->ref));
      if (value.IsString()) {
        bytes = value.Text().size();
        texts.emplace_back();
      } else {
        texts.push_back(value.String());
        bytes = texts.back().size();
      }
      values.push_back(std::move(value));
    }
    total += bytes;
    VESK_RETURN_IF_ERROR(CheckTextSize(total, "string interpolation"));
    VESK_RETURN_IF_ERROR(ChargeScriptWork(bytes));
  }
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].ref == nullptr) {
      out += segments[i].literal;
    } else if (values[i].IsString()) {
      out += values[i].Text();
    } else {
      out += texts[i];
    }
  }
  return out;
}

}  // namespace vesk::script
