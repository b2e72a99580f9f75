/*
 * Keeps the connected subscribers and delivers messages to them. The lock mu_ guards the map and
 * the id counter, but send and close run on a snapshot taken beforehand, so a slow subscriber
 * doesn't hold the lock.
 */
#include "events/broker.h"

namespace vesk::events {

UnregisterFunc Broker::Register(std::string paired_client_id, std::string session_id, SendFunc send,
                                CloseFunc close) {
  auto sub = std::make_shared<const Subscriber>(Subscriber{
      std::move(paired_client_id), std::move(session_id), std::move(send), std::move(close)});
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    subscribers_.emplace(id, std::move(sub));
  }
  // The weak pointer lets the returned function outlive the broker: once self_ is gone, calling it
  // does nothing.
  std::weak_ptr<Broker*> weak = self_;
  return [weak, id] {
    if (auto self = weak.lock()) (*self)->Unregister(id);
  };
}

void Broker::Unregister(uint64_t id) {
  // Declared before the lock because locals are destroyed in reverse order.
  SubscriberPtr removed;  // destroyed outside the lock: its functions may hold resources
  std::lock_guard lock(mu_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return;
  removed = std::move(it->second);
  subscribers_.erase(it);
}

std::vector<Broker::SubscriberPtr> Broker::Snapshot(const std::string_view* session_id) const {
  std::vector<SubscriberPtr> out;
  std::lock_guard lock(mu_);
  out.reserve(subscribers_.size());
  for (const auto& [id, sub] : subscribers_) {
    // The copied pointer keeps the subscriber alive, so one that unregisters meanwhile may still
    // receive the message.
    if (session_id == nullptr || sub->session_id == *session_id) out.push_back(sub);
  }
  return out;
}

void Broker::Broadcast(const Message& message) {
  for (const auto& sub : Snapshot(nullptr)) {
    if (sub->send) (void)sub->send(message);
  }
}

void Broker::DisconnectSession(std::string_view session_id, const Message& message) {
  for (const auto& sub : Snapshot(&session_id)) {
    if (sub->send) (void)sub->send(message);
    // Closing follows the last message and doesn't remove the entry, which stays until its
    // unregister function runs.
    if (sub->close) (void)sub->close();
  }
}

size_t Broker::Size() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

}  // namespace vesk::events
