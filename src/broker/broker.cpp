/*
 * Keeps the table of registrations and fans messages out to them. A publish copies the matching
 * shared pointers under the table lock and calls their functions after releasing it, so those
 * functions may themselves register or unregister. A registration removed in the meantime can
 * therefore still receive a message whose snapshot was taken earlier.
 */
#include "broker/broker.h"

namespace vesk::broker {

UnregisterFunc Broker::Register(std::string paired_client_id, std::string session_id, SendFunc send,
                                CloseFunc close) {
  auto sub = std::make_shared<const Subscriber>(Subscriber{
      std::move(paired_client_id), std::move(session_id), std::move(send), std::move(close)});
  uint64_t id;
  {
    std::lock_guard lock(table_->mu);
    id = table_->next_id++;
    table_->subscribers.emplace(id, std::move(sub));
  }
  std::weak_ptr<Table> weak = table_;
  return [weak, id] {
    if (auto table = weak.lock()) Unregister(*table, id);
  };
}

void Broker::Unregister(Table& table, uint64_t id) {
  SubscriberPtr removed;  // destroyed outside the lock: its functions may hold resources
  // Declared after removed, so on return the lock is released before the last reference here is
  // dropped.
  std::lock_guard lock(table.mu);
  auto it = table.subscribers.find(id);
  if (it == table.subscribers.end()) return;
  removed = std::move(it->second);
  table.subscribers.erase(it);
}

std::vector<Broker::SubscriberPtr> Broker::Snapshot(const std::string_view* session_id) const {
  std::vector<SubscriberPtr> out;
  std::lock_guard lock(table_->mu);
  out.reserve(table_->subscribers.size());
  // Ids only grow, so the map yields registrations in the order they were added.
  for (const auto& [id, sub] : table_->subscribers) {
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
    if (sub->close) (void)sub->close();
  }
}

size_t Broker::Size() const {
  std::lock_guard lock(table_->mu);
  return table_->subscribers.size();
}

}  // namespace vesk::broker
