/*
 * Checks how a message's type is found in its JSON text, and how copies of a message share that
 * text and the variants built from it. Variants are made on demand by a builder under a name, so
 * the tests count builder runs and compare addresses, also with threads racing for the same name.
 */
#include "broker/message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vesk::broker {
namespace {

// Only a string under the top-level key counts: nested objects and quoted braces are passed over,
// and escapes are decoded in both key and value. An array, a number as type or empty text gives an
// empty type.
TEST(MessageTypeTest, FindsTopLevelTypeWherever) {
  struct Case {
    const char* message;
    const char* type;
  };
  const Case cases[] = {
      {R"({"type":"server.hello","message":"x"})", "server.hello"},
      {R"({"event":{"type":"nested","a":[1,{"type":"deep"}]},"type":"audit.created"})",
       "audit.created"},
      {R"({"id":"1","payload":{"s":"a\"type\":\"x"},"type":"scheduler.task_changed"})",
       "scheduler.task_changed"},
      {R"( { "line" : "}{" , "type" : "console.output" } )", "console.output"},
      {R"({"t\u0079pe":"escaped.key"})", "escaped.key"},
      {R"({"type":"a\u002eb"})", "a.b"},
      {R"({"event":{}})", ""},
      {R"(["type","x"])", ""},
      {R"({"type":5})", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageType(c.message), c.type) << c.message;
}

TEST(MessageTest, CopiesShareTheTextAndTheVariants) {
  const Message m(R"({"type":"console.output","line":"x"})");
  EXPECT_EQ(m.type(), "console.output");
  EXPECT_EQ(m.json(), R"({"type":"console.output","line":"x"})");
  const Message copy = m;
  EXPECT_EQ(copy.shared_json().get(), m.shared_json().get());

  int builds = 0;
  auto build = [&](const Message& from) {
    ++builds;
    return std::make_shared<const std::string>(from.json() + "!");
  };
  auto first = m.Variant("a", build);
  auto again = copy.Variant("a", build);
  auto other = m.Variant("b", build);
  ASSERT_TRUE(first && other);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_NE(first.get(), other.get());
  // The builder ran once for "a", shared by m and its copy, and once for "b".
  EXPECT_EQ(builds, 2);

  // A message built apart from it, with the same text, has variants of its own.
  const Message separate(m.json());
  EXPECT_NE(separate.Variant("a", build).get(), first.get());

  // The type given by the publisher is taken as it is.
  EXPECT_EQ(Message("server.hello", "{}").type(), "server.hello");
}

TEST(MessageTest, ThreadsRacingForAVariantGetOneText) {
  for (int round = 0; round < 20; ++round) {
    const Message m(R"({"type":"x"})");
    std::atomic<bool> go{false};
    // Each thread writes its own slot, and the slots are read only after the join, so no lock is
    // needed. The addresses are compared, not followed.
    std::vector<const std::string*> got(8);
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        auto text = m.Variant("v", [](const Message& from) {
          return std::make_shared<const std::string>(from.json());
        });
        got[t] = text.get();
      });
    }
    go.store(true);
    threads.clear();
    for (const auto* p : got) EXPECT_EQ(p, got[0]);
  }
}

}  // namespace
}  // namespace vesk::broker
