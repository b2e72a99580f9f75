/*
 * Finds a message's type by scanning its top-level members, falling back to a full parse when an
 * escape could hide the answer. Derived texts sit in a list with its own mutex, shared by copies
 * of a message, so a text built through one copy is found through the others.
 */
#include "broker/message.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_scan.h"

namespace vesk::broker {
namespace {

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
  JSONMemberReader members(s);
  while (std::optional<JSONRawMember> m = members.Next()) {
    if (m->key.find('\\') != std::string_view::npos) return TypeByParsing(s);
    if (m->key != "type") continue;
    if (m->kind != JSONKind::kString) return {};
    // The raw value keeps its quotes: "ping" has 6 characters, and substr(1, 4) leaves ping.
    std::string_view type = m->value.substr(1, m->value.size() - 2);
    if (type.find('\\') != std::string_view::npos) return TypeByParsing(s);
    return std::string(type);
  }
  return {};
}

struct Message::Variants {
  std::mutex mu;
  // A message has a handful of variants at most: a list is faster than a map.
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> texts;  // guarded by mu
};

// type_ is declared before json_, so the type is read before json is moved from.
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
  // Needs the lock held: the pointer leads into the vector, which a later insertion may
  // reallocate.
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
  auto built = build(*this);
  std::lock_guard lock(variants_->mu);
  // Another thread may have stored this name during the build; its text is returned and ours
  // dropped.
  if (const auto* found = find()) return *found;
  variants_->texts.emplace_back(std::string(name), built);
  return built;
}

}  // namespace vesk::broker
