/*
 * Holds a JSON message together with its type and the texts derived from it. MessageType scans the
 * top-level keys without building a document and falls back to a full parse when escapes get in
 * the way. Variant builds each derived text on first request and keeps it by name under a lock.
 */
#include "events/message.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/json.h"

namespace vesk::events {
namespace {

using Pos = size_t;

void SkipSpace(std::string_view s, Pos& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// Moves past a JSON string starting at s[i] == '"'. Sets `escaped` when it holds a backslash.
bool SkipString(std::string_view s, Pos& i, bool& escaped) {
  ++i;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      escaped = true;
      // Steps over the escaped character too, so an escaped quote doesn't end the string. This may
      // pass the end of the text, in which case the loop stops and the string counts as
      // unterminated.
      i += 2;
      continue;
    }
    ++i;
    if (c == '"') return true;
  }
  return false;
}

// Moves past one JSON value of any kind.
bool SkipValue(std::string_view s, Pos& i) {
  if (i >= s.size()) return false;
  bool escaped = false;
  if (s[i] == '"') return SkipString(s, i, escaped);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        if (!SkipString(s, i, escaped)) return false;
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        // Braces and brackets share one count: {"a":[1]} runs 1, 2, 1, 0 and ends at the last
        // brace. Those inside strings are skipped above and don't count.
        if (--depth == 0) return true;
      }
    }
    return false;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return true;
}

// The slow, exact way, for messages with escapes in their top-level keys or type.
std::string TypeByParsing(std::string_view message) {
  auto doc = ParseJSON(message);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("type");
  if (it == doc->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string MessageType(std::string_view s) {
  Pos i = 0;
  SkipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return {};
  ++i;
  while (true) {
    SkipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return {};
    Pos key_start = i + 1;
    bool escaped = false;
    if (!SkipString(s, i, escaped)) return {};
    if (escaped) return TypeByParsing(s);
    // Now i is just past the closing quote. For {"type":"ping"} key_start is 2 and i is 7, so the
    // length is 7 - 1 - 2 = 4.
    std::string_view key = s.substr(key_start, i - 1 - key_start);
    SkipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return {};
    ++i;
    SkipSpace(s, i);
    if (key == "type") {
      if (i >= s.size() || s[i] != '"') return {};
      Pos value_start = i + 1;
      bool value_escaped = false;
      if (!SkipString(s, i, value_escaped)) return {};
      if (value_escaped) return TypeByParsing(s);
      // The scan ends at the first "type" key, so whatever follows it is not looked at.
      return std::string(s.substr(value_start, i - 1 - value_start));
    }
    if (!SkipValue(s, i)) return {};
    SkipSpace(s, i);
    if (i >= s.size() || s[i] != ',') return {};
    ++i;
  }
}

struct Message::Variants {
  std::mutex mu;
  // A message has a handful of variants at most: a list is faster than a map.
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> texts;  // guarded by mu
};

// Members are initialised in declaration order, so type_ has to be declared before json_, whose
// initialiser moves the text away.
Message::Message(std::string json)
    : type_(MessageType(json)),
      json_(std::make_shared<const std::string>(std::move(json))),
      variants_(std::make_shared<Variants>()) {}

Message::Message(std::string type, std::string json)
    : type_(std::move(type)),
      json_(std::make_shared<const std::string>(std::move(json))),
      variants_(std::make_shared<Variants>()) {}

std::shared_ptr<const std::string> Message::Variant(std::string_view name,
                                                    const BuildFunc& build) const {
  // Call only with mu held; the pointer leads into the vector and is stale after the next
  // insertion.
  auto find = [&]() -> const std::shared_ptr<const std::string>* {
    for (const auto& [key, text] : variants_->texts) {
      if (key == name) return &text;
    }
    return nullptr;
  };
  {
    std::lock_guard lock(variants_->mu);
    if (const auto* found = find()) return *found;
  }
  // Built without the lock, so a slow build doesn't hold up other callers. Two threads may both
  // build the same name; the second look below keeps the first text stored and returns that one to
  // both.
  auto built = build(*this);
  std::lock_guard lock(variants_->mu);
  if (const auto* found = find()) return *found;
  variants_->texts.emplace_back(std::string(name), built);
  return built;
}

}  // namespace vesk::events
