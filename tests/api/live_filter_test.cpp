#include "api/live_filter.h"

#include <gtest/gtest.h>

namespace vesk::api {
namespace {

auth::PermissionMap Perms(std::initializer_list<const char*> keys) {
  auth::PermissionMap m;
  for (const char* k : keys) m[k] = true;
  return m;
}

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

TEST(FilterForConnectionTest, AppliesThePermissionOfEachType) {
  struct Case {
    const char* type;
    const char* permission;  // "" = always written
  };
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
    auto denied = FilterForConnection(message, none);
    EXPECT_EQ(denied.has_value(), std::string_view(c.permission).empty()) << c.type;
    auth::PermissionMap held = Perms({c.permission});
    auto allowed = FilterForConnection(message, held);
    ASSERT_TRUE(allowed.has_value()) << c.type;
    EXPECT_EQ(*allowed, message + "\n");
    // A key held with false counts as missing.
    if (*c.permission) {
      held[c.permission] = false;
      EXPECT_FALSE(FilterForConnection(message, held).has_value()) << c.type;
    }
  }
}

TEST(FilterForConnectionTest, HidesPlatformIdWithoutSensitiveView) {
  const std::string message =
      R"({"player":{"playerId":"p1","latestDisplayName":"A<b>","latestPlatformId":"steam_1",)"
      R"("level":3.5,"n":12},"type":"players.history_updated"})";
  auto plain = FilterForConnection(message, Perms({"players.view"}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain,
            R"({"player":{"playerId":"p1","latestDisplayName":"A\u003cb\u003e","level":3.5,)"
            R"("n":12},"type":"players.history_updated"})"
            "\n");
  auto sensitive = FilterForConnection(message, Perms({"players.view", "players.view_sensitive"}));
  ASSERT_TRUE(sensitive.has_value());
  EXPECT_EQ(*sensitive, message + "\n");
}

TEST(FilterForConnectionTest, KeepsAnExistingTrailingLineFeed) {
  auto out = FilterForConnection("{\"type\":\"server.hello\"}\n", {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "{\"type\":\"server.hello\"}\n");
}

}  // namespace
}  // namespace vesk::api
