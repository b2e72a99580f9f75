// The players, announcement, world-save and console operations against a fake game server
// outside the install root (a real process on 127.0.0.1 with its RCON and request logs).
#include "control/players.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "control/console.h"
#include "control/runtime_fixture.h"
#include "games/palworld/rcon.h"
#include "games/palworld/rest.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

// Two sides are checked here: the request and RCON logs show what reached the game, while the
// messages, audit counts and roster show what the control side kept of it.
class PlayersTest : public RuntimeFixture {
 protected:
  // No supervisor is booted and no game runs yet, so a test that needs one must call StartGame
  // before its first operation.
  void SetUp() override {
    BootRuntime(FastRuntimeOptions(), /*with_supervisor=*/false);
    SaveRecord();
  }
  void StartGame() {
    game_ = StartOutside({"--fake-request-log=" + dir_.Sub("requests.log"),
                          "--fake-rcon-log=" + dir_.Sub("rcon.log")});
    ASSERT_NE(game_, nullptr);
  }
  // The request log's entries for `path`.
  std::vector<JSONValue> Requests(const std::string& path) {
    // Entries come back in log order. Lines that don't parse are skipped, and a last line without
    // a newline is read up to the end of the text: in "a\nb" the second round finds no newline,
    // takes end as 3, and pos becomes 4, which ends the loop.
    std::vector<JSONValue> out;
    std::string text = ReadAll(dir_.Sub("requests.log"));
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      auto entry = ParseJSON(text.substr(pos, end - pos));
      if (entry && (*entry)["path"] == path) out.push_back(*entry);
      pos = end + 1;
    }
    return out;
  }
  // Messages of one type in the order Messages() gives them; call ClearMessages first to see only
  // what the next operation publishes.
  std::vector<JSONValue> Published(const std::string& type) {
    std::vector<JSONValue> out;
    for (const std::string& m : Messages()) {
      auto v = ParseJSON(m);
      if (v && (*v)["type"] == type) out.push_back(*v);
    }
    return out;
  }

  // Destroyed before the base fixture's members, so before dir_, which holds the logs the process
  // writes.
  std::unique_ptr<FakeGameProcess> game_;
};

TEST_F(PlayersTest, RosterRecordsThePlayersAndPublishesThem) {
  StartGame();
  // The second round finds both players already remembered and must still publish all three
  // messages. Clearing at the start of each round keeps the expected list at three, not six.
  for (int read = 0; read < 2; ++read) {
    ClearMessages();
    auto roster = control::ReadPlayerRoster(Rt(), nullptr, owner_);
    ASSERT_TRUE(roster.has_value()) << roster.error().message();
    EXPECT_EQ(roster->live_data_status, "fresh");
    EXPECT_EQ(roster->live_data_summary, "");
    ASSERT_EQ(roster->items.size(), 2u);
    EXPECT_TRUE(roster->items[0].is_online);
    // Every read publishes the count, then each remembered player once.
    EXPECT_EQ(MessageTypes(),
              (std::vector<std::string>{"players.updated", "players.history_updated",
                                        "players.history_updated"}));
    EXPECT_EQ(Published("players.updated")[0]["playersOnline"], 2);
  }
}

TEST_F(PlayersTest, RosterWithoutTheGameShowsTheRememberedPlayersOnly) {
  StartGame();
  // This read puts the two players in the store; without it the later roster would have nothing to
  // fall back on.
  ASSERT_TRUE(control::ReadPlayerRoster(Rt(), nullptr, owner_).has_value());
  ASSERT_EQ(game_->Stop(), 0);
  ClearMessages();
  auto roster = control::ReadPlayerRoster(Rt(), nullptr, owner_);
  ASSERT_TRUE(roster.has_value()) << roster.error().message();
  EXPECT_EQ(roster->live_data_status, "unavailable");
  EXPECT_EQ(roster->live_data_summary,
            "Live player refresh is currently unavailable. Showing retained player history "
            "only.");
  ASSERT_EQ(roster->items.size(), 2u);
  // is_online needs live data, so it is false here, while last_known_online still holds what the
  // first read stored.
  EXPECT_FALSE(roster->items[0].is_online);
  EXPECT_TRUE(roster->items[0].last_known_online);  // nothing was written
  EXPECT_TRUE(Messages().empty());
}

TEST_F(PlayersTest, ModerationReachesTheGameThenTheStoreAndTheAudit) {
  StartGame();
  ASSERT_TRUE(control::ReadPlayerRoster(Rt(), nullptr, owner_).has_value());
  ClearMessages();
  // The ID and the reason are trimmed, and the ID is translated: A1B2C3D4 goes in, and the request
  // carries that player's steam_ user ID.
  ASSERT_TRUE(control::ModeratePlayer(Rt(), nullptr, control::Moderation::kKick, " A1B2C3D4 ",
                                      " spam ", owner_)
                  .has_value());
  auto kicks = Requests("/v1/api/kick");
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(kicks[0]["body"], R"({"userId":"steam_76561190000000001","message":"spam"})");
  EXPECT_EQ(CountAudit("players.kick"), 1);
  EXPECT_EQ(MessageTypes(), (std::vector<std::string>{"players.history_updated", "audit.created"}));
  EXPECT_EQ(Published("players.history_updated")[0]["player"]["lastKnownOnline"], false);

  // A player no longer online: the game refuses before anything is recorded.
  ClearMessages();
  Status gone =
      control::ModeratePlayer(Rt(), nullptr, control::Moderation::kKick, "nobody", "", owner_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(palworld::kLivePlayerNotFound));
  EXPECT_TRUE(Messages().empty());
  // Still the entry of the first kick: ClearMessages empties the messages, not the audit.
  EXPECT_EQ(CountAudit("players.kick"), 1);

  // steam_9 is not on the roster, yet the unban goes through with the ID as given, unlike a kick,
  // which needs a live player. The reason is dropped from the body.
  ASSERT_TRUE(control::ModeratePlayer(Rt(), nullptr, control::Moderation::kUnban, "steam_9",
                                      "ignored", owner_)
                  .has_value());
  auto unbans = Requests("/v1/api/unban");
  ASSERT_EQ(unbans.size(), 1u);
  EXPECT_EQ(unbans[0]["body"], R"({"userId":"steam_9"})");
  EXPECT_EQ(CountAudit("players.unban"), 1);

  // Trimming leaves an empty ID, which has its own error, distinct from a player who is not found.
  Status blank =
      control::ModeratePlayer(Rt(), nullptr, control::Moderation::kBan, "  ", "x", owner_);
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(blank.error().Is(control::kPlayerIDRequired));
}

TEST_F(PlayersTest, AnnouncementIsCleanedAndSaveIsRequested) {
  StartGame();
  // The leading spaces go, and CR and LF each become a space, so two a0 bytes stand between "hi"
  // and "there". The space after "broadcast" stays 20, as it separates the command from its
  // argument.
  ASSERT_TRUE(control::Announce(Rt(), nullptr, "  hi\r\nthere", owner_).has_value());
  // "broadcast hi  there" with the message's spaces as U+00A0 (one byte each).
  EXPECT_NE(ReadAll(dir_.Sub("rcon.log")).find("hex=62726f616463617374206869a0a07468657265"),
            std::string::npos)
      << ReadAll(dir_.Sub("rcon.log"));
  EXPECT_EQ(CountAudit("server.announce"), 1);
  // The explicit length keeps the NUL and the newline in the string; built from the literal alone
  // it would stop at the NUL and be empty. Cleaning leaves nothing to announce.
  Status empty = control::Announce(Rt(), nullptr, std::string("\0\n", 2), owner_);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(control::kAnnouncementRequired));

  ASSERT_TRUE(control::SaveWorld(Rt(), nullptr, owner_).has_value());
  auto saves = Requests("/v1/api/save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0]["method"], "POST");
  EXPECT_EQ(saves[0]["body"], "{}");
  EXPECT_EQ(CountAudit("server.save"), 1);
}

TEST_F(PlayersTest, ConsoleRunsItsCommandsOverRCON) {
  StartGame();
  auto reply = control::ExecuteConsoleCommand(*store_, nullptr, "  ShowPlayers ", 5s);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(control::SplitConsoleLines(*reply).size(), 3u);
  ASSERT_EQ(game_->Stop(), 0);
  // With the game stopped, the command must end in an error, not in an empty reply.
  auto refused = control::ExecuteConsoleCommand(*store_, nullptr, "Info", 5s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(palworld::kRCONRequestFailed));
}

}  // namespace
}  // namespace vesk::testing
