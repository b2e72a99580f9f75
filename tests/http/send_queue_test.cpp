/*
 * Checks the send queue's two limits, message count and total bytes, and the order and totals left
 * once entries are removed. Messages are built by size alone, so expected byte totals are plain
 * sums.
 */
#include "http/send_queue.h"

#include <gtest/gtest.h>

namespace vesk::http::internal {
namespace {

QueuedSend Text(size_t n) {
  return QueuedSend{std::make_shared<const std::string>(n, 'x'), std::chrono::seconds(1), nullptr};
}

TEST(SendQueueTest, BoundByCountAndBytes) {
  struct Case {
    const char* name;
    size_t max_messages;
    size_t max_bytes;
    std::vector<size_t> sizes;  // pushed in order
    std::vector<bool> taken;
  };
  // With a 10-byte limit, 4 is taken, 7 is refused because 11 would exceed it, and 6 then fits
  // exactly. An empty queue takes even a message over the byte limit, which then blocks the 1-byte
  // one.
  const Case cases[] = {
      {"count", 3, 1000, {1, 1, 1, 1}, {true, true, true, false}},
      {"bytes exactly", 10, 10, {4, 6, 1}, {true, true, false}},
      {"a refused push leaves room for a smaller one", 10, 10, {4, 7, 6}, {true, false, true}},
      {"one large message alone is taken", 10, 10, {50, 1}, {true, false}},
      {"empty messages still count", 2, 10, {0, 0, 0}, {true, true, false}},
  };
  for (const auto& c : cases) {
    SendQueue q(c.max_messages, c.max_bytes);
    size_t bytes = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      bool ok = q.Push(Text(c.sizes[i]));
      EXPECT_EQ(ok, c.taken[i]) << c.name << " #" << i;
      // A refused push must leave the byte total as it was.
      if (ok) bytes += c.sizes[i];
    }
    EXPECT_EQ(q.bytes(), bytes) << c.name;
  }
}

TEST(SendQueueTest, PopAndTakeAfterKeepOrderAndCounts) {
  SendQueue q(10, 100);
  for (size_t n : {1, 2, 3, 4}) ASSERT_TRUE(q.Push(Text(n)));
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(q.bytes(), 10u);
  EXPECT_EQ(q.Pop().text->size(), 1u);
  // The entry being written (the front) stays; the rest come back oldest first.
  auto rest = q.TakeAfter(1);
  // After the pop, sizes 2, 3 and 4 remain; keeping one entry hands back 3 and 4 and leaves 2
  // bytes.
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].text->size(), 3u);
  EXPECT_EQ(rest[1].text->size(), 4u);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.bytes(), 2u);
  EXPECT_EQ(q.front().text->size(), 2u);
  EXPECT_TRUE(q.TakeAfter(1).empty());
  EXPECT_EQ(q.TakeAfter(0).size(), 1u);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
  // Freed room is usable again.
  EXPECT_TRUE(q.Push(Text(100)));
}

}  // namespace
}  // namespace vesk::http::internal
