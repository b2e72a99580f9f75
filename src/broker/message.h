// One live-update message as the broker hands it around: its "type" read once, beside a JSON
// text that every connection shares, and the texts derived from it for some readers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::broker {

// The top-level "type" text of a compact JSON object message; empty when the message has
// none (or is not an object).
std::string MessageType(std::string_view json);

class Message {
 public:
  // A compact JSON object text whose "type" names it; the type is read here, once.
  explicit Message(std::string json);
  // For publishers that know the type already.
  Message(std::string type, std::string json);

  const std::string& type() const { return type_; }
  const std::string& json() const { return *json_; }
  const std::shared_ptr<const std::string>& shared_json() const { return json_; }

  using BuildFunc = std::function<std::shared_ptr<const std::string>(const Message&)>;
  // A text derived from this message (e.g. its wire form, or the message without the fields
  // only some readers may see): made by `build` on the first call with `name` and handed to
  // every later call with that name, on any thread, so one broadcast builds it once however
  // many connections want it. A null result is kept as well. `build` runs without a lock;
  // should two threads race for the same name, the first result stored wins.
  std::shared_ptr<const std::string> Variant(std::string_view name, const BuildFunc& build) const;

 private:
  struct Variants;
  std::string type_;
  // Copies of a message share its text and its variants.
  std::shared_ptr<const std::string> json_;
  std::shared_ptr<Variants> variants_;
};

}  // namespace vesk::broker
