/*
 * Checks what text, if any, a connection gets for one broadcast message, given the permissions it
 * holds. The message's type picks the permission that FilterForConnection demands, and a null
 * result means the connection gets nothing. A permitted message comes back as a shared string
 * ending in one line feed, with the platform id cut out for holders of "players.view" who lack
 * "players.view_sensitive". The built texts are kept with the message and shared by its copies, so
 * the later tests compare addresses as well as contents.
 */
#include "api/live_filter.h"

#include <gtest/gtest.h>

#include <memory>

namespace vesk::api {
namespace {

auth::PermissionMap Perms(std::initializer_list<const char*> keys) {
  auth::PermissionMap m;
  for (const char* k : keys) m[k] = true;
  return m;
}

TEST(FilterForConnectionTest, AppliesThePermissionOfEachType) {
  struct Case {
    const char* type;
    const char* permission;  // "" = always written
  };
  // A type the filter does not know, such as "something.unknown", is expected to pass without a
  // permission, so a new type that needs one must be given it explicitly.
  const Case cases[] = {
      {"server.hello", ""},
      {"auth.session_revoked", ""},
      {"something.unknown", ""},
      {"audit.created", "audit.view"},
      {"runtime.status_changed", "server.view"},
      {"server.readiness_changed", "server.view"},
      {"server.capabilities_changed", "server.view"},
      {"server.pending_changes_changed", "server.view"},
      {"job.updated", "server.view"},
      {"logs.tail_chunk", "logs.view"},
      {"players.updated", "players.view"},
      {"players.history_updated", "players.view"},
      {"discord.status_changed", "discord.view"},
      {"console.state_changed", "console.view"},
      {"console.output", "console.view"},
      {"scheduled_task_executed", "scheduler.view"},
      {"scheduler.task_changed", "scheduler.view"},
      {"quento.status_changed", "server.view"},
      {"quento.mod_ready", "server.view"},
      {"quento.backpressure", "server.view"},
      {"quento.instance_id_mismatch", "server.view"},
  };
  for (const auto& c : cases) {
    std::string message = std::string(R"({"type":")") + c.type + R"("})";
    EXPECT_EQ(MessagePermission(c.type), c.permission) << c.type;
    auth::PermissionMap none;
    // One message serves the denied and the permitted call, so a refusal for one connection must
    // not be remembered for the next.
    const broker::Message live(message);
    auto denied = FilterForConnection(live, none);
    // With no permissions held, "server.hello" must give a text and "audit.created" must give
    // null.
    EXPECT_EQ(denied != nullptr, std::string_view(c.permission).empty()) << c.type;
    auth::PermissionMap held = Perms({c.permission});
    auto allowed = FilterForConnection(live, held);
    ASSERT_TRUE(allowed) << c.type;
    EXPECT_EQ(*allowed, message + "\n");
    // A key held with false counts as missing.
    if (*c.permission) {
      held[c.permission] = false;
      EXPECT_FALSE(FilterForConnection(live, held)) << c.type;
    }
  }
}

TEST(FilterForConnectionTest, HidesPlatformIdWithoutSensitiveView) {
  const std::string message =
      R"({"player":{"playerId":"p1","latestDisplayName":"A<b>","latestPlatformId":"steam_1",)"
      R"("level":3.5,"n":12},"type":"players.history_updated"})";
  const broker::Message live(message);
  auto plain = FilterForConnection(live, Perms({"players.view"}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            R"({"player":{"playerId":"p1","latestDisplayName":"A\u003cb\u003e","level":3.5,)"
            R"("n":12},"type":"players.history_updated"})"
            "\n");
  // With both permissions nothing is cut, so the original bytes come through with "<b>" unescaped.
  auto sensitive = FilterForConnection(live, Perms({"players.view", "players.view_sensitive"}));
  ASSERT_TRUE(sensitive);
  EXPECT_EQ(*sensitive, message + "\n");
}

TEST(FilterForConnectionTest, KeepsAnExistingTrailingLineFeed) {
  const broker::Message live("{\"type\":\"server.hello\"}\n");
  auto out = FilterForConnection(live, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{\"type\":\"server.hello\"}\n");
}

TEST(FilterForConnectionTest, ConnectionsShareTheTextsOfOneBroadcast) {
  const broker::Message live(R"({"player":{"playerId":"p1","latestPlatformId":"steam_1"},)"
                             R"("type":"players.history_updated"})");
  const auto viewer = Perms({"players.view"});
  const auto sensitive = Perms({"players.view", "players.view_sensitive"});
  auto plain1 = FilterForConnection(live, viewer);
  auto full1 = FilterForConnection(live, sensitive);
  // Later connections, also through a copy of the message, get the very same strings.
  const broker::Message copy = live;
  auto plain2 = FilterForConnection(copy, viewer);
  auto full2 = FilterForConnection(copy, sensitive);
  ASSERT_TRUE(plain1 && full1);
  EXPECT_EQ(plain1.get(), plain2.get());
  EXPECT_EQ(full1.get(), full2.get());
  // The two texts must stay separate, or a plain viewer could be handed the one with the platform
  // id.
  EXPECT_NE(plain1.get(), full1.get());
  EXPECT_EQ(*plain1, R"({"player":{"playerId":"p1"},"type":"players.history_updated"})"
                     "\n");

  // A message already in its wire form is handed out as it is.
  const broker::Message framed("{\"type\":\"x\"}\n");
  // Equal addresses show that no new string was built, which equal contents would not.
  EXPECT_EQ(FilterForConnection(framed, {}).get(), framed.shared_json().get());

  // A message that cannot be rewritten without the hidden field is not sent at all, and is
  // not tried again for each connection.
  int builds = 0;
  // The outer closing brace is missing, so the type can still be read but the whole cannot be
  // parsed and rewritten.
  const broker::Message broken(R"({"player":{"latestPlatformId":"steam_1"},)"
                               R"("type":"players.history_updated")");
  EXPECT_EQ(broken.type(), "players.history_updated");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(FilterForConnection(broken, viewer));
  // The key must be the one the filter stores its result under. The failure is already remembered
  // there as null, so this builder does not run and the count stays 0; under another key it would
  // run and return "rebuilt".
  auto remembered = broken.Variant("wire-without-platform-id", [&](const broker::Message&) {
    ++builds;
    return std::make_shared<const std::string>("rebuilt");
  });
  EXPECT_EQ(remembered, nullptr);
  EXPECT_EQ(builds, 0);
}

}  // namespace
}  // namespace vesk::api
