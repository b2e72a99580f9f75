/*
 * Keeps the byte total in step with the queued entries as they are added, popped or cut from the
 * back.
 */
#include "http/send_queue.h"

#include <utility>

namespace vesk::http::internal {

namespace {
size_t SizeOf(const QueuedSend& entry) { return entry.text ? entry.text->size() : 0; }
}  // namespace

bool SendQueue::Push(QueuedSend entry) {
  const size_t size = SizeOf(entry);
  if (!entries_.empty()) {
    if (entries_.size() >= max_messages_) return false;
    // Testing `size` first keeps the subtraction from wrapping. With a bound of 100 and 70 queued,
    // 40 is refused since 70 > 60.
    if (size > max_bytes_ || bytes_ > max_bytes_ - size) return false;
  }
  bytes_ += size;
  entries_.push_back(std::move(entry));
  return true;
}

QueuedSend SendQueue::Pop() {
  QueuedSend entry = std::move(entries_.front());
  entries_.pop_front();
  bytes_ -= SizeOf(entry);
  return entry;
}

std::vector<QueuedSend> SendQueue::TakeAfter(size_t keep) {
  std::vector<QueuedSend> out;
  if (entries_.size() <= keep) return out;
  const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(keep);
  for (auto it = first; it != entries_.end(); ++it) {
    // Must precede the move, which empties `text` and would make the size 0.
    bytes_ -= SizeOf(*it);
    out.push_back(std::move(*it));
  }
  entries_.erase(first, entries_.end());
  return out;
}

}  // namespace vesk::http::internal
