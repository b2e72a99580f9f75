// The API's own audit entries: written for the caller's session, announced to live clients
// as "audit.created", and silently dropped when the store cannot take them.
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <vector>

#include "api/api_fixture.h"
#include "api/live_filter.h"
#include "base/log.h"
#include "db/audit.h"
#include "db/roles.h"

namespace vesk::testing {
namespace {

class AuditRecordTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    Start(true);
    unregister_ = broker_->Register(
        "pc", "sid",
        [this](const broker::Message& m) -> Status {
          // Every publisher names its message's own type.
          EXPECT_EQ(m.type(), broker::MessageType(m.json())) << m.json();
          std::lock_guard lock(mu_);
          received_.push_back(m.json());
          return {};
        },
        [] { return Status{}; });
  }
  void TearDown() override {
    if (unregister_) unregister_();
    ApiFixture::TearDown();
  }

  std::vector<std::string> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  std::mutex mu_;
  std::vector<std::string> received_;  // guarded by mu_
  broker::UnregisterFunc unregister_;
};

TEST_F(AuditRecordTest, StoredEntryIsBroadcastAsAuditCreated) {
  server_->context().RecordAudit("players.kick",
                                 JSONValue{{"playerId", "steam_1"}, {"reason", "afk"}}, owner_);
  auto messages = Received();
  ASSERT_EQ(messages.size(), 1u);
  auto doc = ParseJSON(messages[0]);
  ASSERT_TRUE(doc.has_value()) << messages[0];
  const std::string id = (*doc)["event"]["id"];
  auto stored = AuditEventByID(*store_, id);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  JSONWriter w;
  w.BeginObject().Key("event");
  db::WriteJSON(w, *stored);
  w.Field("type", "audit.created").EndObject();
  EXPECT_EQ(messages[0], w.str());
  EXPECT_EQ(stored->actor_type, "owner_user");
  EXPECT_EQ(stored->actor_label, "owner");
  EXPECT_EQ(stored->target, "steam_1");
  EXPECT_EQ(stored->detail, "afk");
  EXPECT_TRUE(messages[0].starts_with(R"({"event":{"id":")"));

  // Only connections whose role holds "audit.view" are given it: the owner's, not an admin's.
  auto owner_permissions = PermissionsForRole(*store_, "owner");
  auto admin_permissions = PermissionsForRole(*store_, "admin");
  ASSERT_TRUE(owner_permissions.has_value() && admin_permissions.has_value());
  const broker::Message audit(messages[0]);
  auto for_owner = api::FilterForConnection(audit, *owner_permissions);
  ASSERT_TRUE(for_owner);
  EXPECT_EQ(*for_owner, messages[0] + "\n");
  EXPECT_FALSE(api::FilterForConnection(audit, *admin_permissions));
}

TEST_F(AuditRecordTest, NoSessionMeansNoActor) {
  server_->context().RecordAudit("runtime.auto_restart", JSONValue{{"attemptCount", 2}},
                                 db::SessionContext{});
  auto messages = Received();
  ASSERT_EQ(messages.size(), 1u);
  auto doc = ParseJSON(messages[0]);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["event"]["actorType"], "system");
  EXPECT_EQ((*doc)["event"]["summary"], "runtime auto_restart");
}

TEST_F(AuditRecordTest, FailureIsLoggedWithoutABroadcast) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  SetLogSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(line);
  });
  // A detail that cannot be written as JSON, then a closed store.
  server_->context().RecordAudit("x.y", JSONValue{{"n", std::numeric_limits<double>::infinity()}},
                                 owner_);
  ASSERT_TRUE(store_->Close().has_value());
  server_->context().RecordAudit("server.save", JSONValue::object(), owner_);
  SetLogSinkForTesting(nullptr);
  EXPECT_TRUE(Received().empty());
  // Each lost entry leaves a line naming its action and the failure.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" record audit x.y: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" record audit server.save: sql: database is closed\n"),
            std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace vesk::testing
