// The live-update hub: every connected client session registers here, and any part of the
// system with news publishes one message, which the broker passes to every registration.
//
// Who may block whom: Broadcast and DisconnectSession run on the publisher's thread (request
// handlers publish while their client waits for the answer), so a SendFunc or CloseFunc must
// return at once: the WebSocket ones filter the message and queue it on the connection's own
// I/O thread, which does the writing and drops a connection that falls behind. The table lock
// guards only the table; no registration's function runs under it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "broker/message.h"

namespace vesk::broker {

// Hands one message to one registration without waiting for it to be written; an error when
// the registration can take no more (its connection is gone or was dropped).
using SendFunc = std::function<Status(const Message&)>;
// Ends the registration's connection once what was sent before has gone out; must not wait.
using CloseFunc = std::function<Status()>;
using UnregisterFunc = std::function<void()>;

class Broker {
 public:
  Broker() = default;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Adds one registration (one per connection; a session may hold several). The returned
  // function removes it; calling it again does nothing, and so does calling it after the
  // broker is gone (also while another thread is destroying it).
  UnregisterFunc Register(std::string paired_client_id, std::string session_id, SendFunc send,
                          CloseFunc close);

  // Hands a message of ours to every registration: `json` is a compact JSON object text whose
  // "type" member is `type`, which the publisher names, so the text is never read for it.
  void Publish(std::string type, std::string json) {
    Broadcast(Message(std::move(type), std::move(json)));
  }

  // Hands `message` to every registration on the caller's thread, outside the lock.
  // Send errors are ignored; a failing registration stays registered.
  void Broadcast(const Message& message);
  // The same for a foreign message, a compact JSON object text built elsewhere: its type is
  // read out of the text once.
  void Broadcast(std::string json) { Broadcast(Message(std::move(json))); }

  // Hands `message` to every registration of `session_id` (exact match), then closes it,
  // whatever the send returned. Registrations are not removed here.
  void DisconnectSession(std::string_view session_id, const Message& message);
  void DisconnectSession(std::string_view session_id, std::string json) {
    DisconnectSession(session_id, Message(std::move(json)));
  }

  // Number of current registrations (for status and tests).
  size_t Size() const;

 private:
  struct Subscriber {
    std::string paired_client_id;
    std::string session_id;
    SendFunc send;
    CloseFunc close;
  };
  using SubscriberPtr = std::shared_ptr<const Subscriber>;

  // The subscriber table. Unregister functions hold it weakly, so one that runs while the
  // broker is being destroyed keeps the table alive until it is done with it.
  struct Table {
    mutable std::mutex mu;
    uint64_t next_id = 0;                           // guarded by mu
    std::map<uint64_t, SubscriberPtr> subscribers;  // guarded by mu
  };

  std::vector<SubscriberPtr> Snapshot(const std::string_view* session_id) const;
  static void Unregister(Table& table, uint64_t id);

  const std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace vesk::broker
