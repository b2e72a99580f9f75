// The stored startup arguments and their document, and the pending-change rows.
#include <gtest/gtest.h>

#include "db/managed_startup_args_internal.h"
#include "db/pending_changes.h"
#include "db/pending_changes_internal.h"
#include "managed_fixture.h"

namespace vesk::db {
namespace {

using testing::ManagedStoreTest;

class ManagedStartupArgsStoreTest : public ManagedStoreTest {
 protected:
  void SetUp() override {
    ManagedStoreTest::SetUp();
    AddOwner();
  }
  Result<palworld::ManagedStartupArgsValues> Values() {
    auto conn = store_->Acquire();
    EXPECT_TRUE(conn.has_value());
    return internal::LoadManagedStartupArgsValuesTx(*conn);
  }
  void StoreArgs(int lobby, const std::string& json) {
    Exec("DELETE FROM startup_arguments");
    Exec(
        "INSERT INTO startup_arguments (id, public_lobby_enabled, extra_arguments_json, "
        "updated_at) VALUES ('default', ?, ?, 'x')",
        {lobby, json});
  }
  Result<palworld::ManagedStartupArgsDocument> Document() {
    auto record = internal::LoadManagedServerRecord(*store_);
    EXPECT_TRUE(record.has_value());
    return internal::BuildManagedStartupArgsDocument(*store_, record.value_or(std::nullopt));
  }
};

TEST_F(ManagedStartupArgsStoreTest, StoredValuesAreReadNormalised) {
  auto none = Values();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, palworld::ManagedStartupArgsValues{});

  struct Case {
    int lobby;
    std::string json;
    palworld::ManagedStartupArgsValues want;
  };
  const Case cases[] = {
      {1,
       R"([" -useperfthreads ", "", "  ", "-NoAsyncLoadingThread"])",
       {true, {"-useperfthreads", "-NoAsyncLoadingThread"}}},
      {2, "[]", {false, {}}},  // only the value 1 turns the lobby on
      {0, "  \n ", {false, {}}},
      {0, "null", {false, {}}},
  };
  for (const Case& c : cases) {
    StoreArgs(c.lobby, c.json);
    auto v = Values();
    ASSERT_TRUE(v.has_value()) << c.json << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.json;
  }
  for (const std::string& bad : {R"({"a":1})", R"([1])", "[", "\"-x\""}) {
    StoreArgs(0, bad);
    EXPECT_FALSE(Values().has_value()) << bad;
  }
}

TEST_F(ManagedStartupArgsStoreTest, DocumentTakesThePortFromTheGameSettings) {
  auto none = Document();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(IsError(none.error(), palworld::kManagedStartupArgsUnavailable));

  MakeCompleteFolder();
  SaveAttach();
  StoreArgs(1, R"(["-useperfthreads"])");
  auto doc = Document();
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->executable_path, Root() + "/PalServer.exe");
  EXPECT_EQ(doc->derived_public_port, 8211);
  EXPECT_EQ(doc->launch_preview,
            (std::vector<std::string>{"-publiclobby", "-port=8211", "-useperfthreads"}));

  // Settings that need repair (and no defaults to repair them from) only drop the port.
  PutSettings("[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(Difficulty=None)\n");
  doc = Document();
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_FALSE(doc->derived_public_port.has_value());
  EXPECT_EQ(doc->launch_preview, (std::vector<std::string>{"-publiclobby", "-useperfthreads"}));

  std::filesystem::remove(SettingsPath());
  doc = Document();
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_FALSE(doc->derived_public_port.has_value());

  // Stored arguments that break the model's rules fail the document.
  StoreArgs(0, R"(["-port=1"])");
  doc = Document();
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(IsError(doc.error(), palworld::kManagedStartupArgsInvalid));
}

TEST_F(ManagedStartupArgsStoreTest, ReplacingAnAreaKeepsTheOthers) {
  auto empty = GetPendingChangeSummary(*store_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(EncodePendingChangeSummary(*empty),
            R"({"hasPendingChanges":false,"requiresRestart":false,"requiresStart":false,)"
            R"("items":[]})");

  auto replace = [&](std::string_view area, std::string_view summary, bool restart, bool start) {
    auto tx = store_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(internal::ReplacePendingChangeTx(*tx, area, summary, restart, start).has_value());
    ASSERT_TRUE(tx->Commit().has_value());
  };
  Exec(
      "INSERT INTO pending_changes (id, area, summary, requires_restart, requires_start) "
      "VALUES ('a', 'settings', 'old 1', 0, 1), ('b', 'settings', 'old 2', 0, 1)");
  replace("runtime_args", "args", false, true);
  replace("settings", "new", true, false);
  auto summary = GetPendingChangeSummary(*store_);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(EncodePendingChangeSummary(*summary),
            R"({"hasPendingChanges":true,"requiresRestart":true,"requiresStart":true,"items":)"
            R"([{"area":"runtime_args","summary":"args"},{"area":"settings","summary":"new"}]})");
  EXPECT_EQ(QueryText("SELECT length(id) FROM pending_changes WHERE area = 'settings'"), "32");

  // A rolled-back replacement leaves the rows as they were.
  {
    auto tx = store_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(
        internal::ReplacePendingChangeTx(*tx, "settings", "gone", false, false).has_value());
  }
  EXPECT_EQ(QueryText("SELECT summary FROM pending_changes WHERE area = 'settings'"), "new");
}

}  // namespace
}  // namespace vesk::db
