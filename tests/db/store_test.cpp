// The store handle: open and close, meta keys, shared helpers, audit rows, older state file.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "db/sessions.h"
#include "db/users.h"
#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

using testing::DbStoreTest;
using testing::FakeClock;

// Both slash kinds count as separators on every platform, and whichever comes last decides the
// cut. In "a\\b/c" that is the slash, so the folder keeps its inner backslash. A bare file name
// gives "." rather than an empty string.
TEST(DatabaseFolderTest, SplitsAtTheLastSeparator) {
  EXPECT_EQ(DatabaseFolder("vesk.db"), ".");
  EXPECT_EQ(DatabaseFolder("/a/b/vesk.db"), "/a/b");
  EXPECT_EQ(DatabaseFolder("C:\\data\\vesk.db"), "C:\\data");
  EXPECT_EQ(DatabaseFolder("a\\b/c"), "a\\b");
}

// The match ignores case and may start anywhere in the message, as the "x: " prefix shows. The NOT
// NULL text also holds "constraint failed", so matching on that part alone would misreport it. An
// Error without a message is not a match.
TEST(UniqueConstraintTest, RecognisesTheEngineText) {
  EXPECT_TRUE(IsUniqueConstraintError(Error("UNIQUE constraint failed: users.username")));
  EXPECT_TRUE(IsUniqueConstraintError(Error("x: unique Constraint Failed: t.c")));
  EXPECT_FALSE(IsUniqueConstraintError(Error("NOT NULL constraint failed: t.c")));
  EXPECT_FALSE(IsUniqueConstraintError(Error()));
}

TEST(NullableTSTest, NullWhenAbsent) {
  EXPECT_FALSE(NullableTS(std::nullopt).has_value());
  // Trailing zeros of the fraction are dropped: 120 ms is written as .12, not .120. A whole second
  // is written without a fraction, as in the created_at values checked below.
  EXPECT_EQ(*NullableTS(testing::DbTestStart() + std::chrono::milliseconds(120)),
            "2026-03-01T08:05:09.12Z");
}

TEST_F(DbStoreTest, OpenCreatesFolderFileAndMeta) {
  EXPECT_TRUE(FileExists(DbPath()));
  EXPECT_EQ(store_->ServerID().size(), 32u);
  EXPECT_EQ(*store_->MetaValue("server_id"), store_->ServerID());
  EXPECT_EQ(*store_->MetaValue("certificate_fingerprint"), std::string(64, 'a'));
  // A key that was not written reads as a successful empty string, so a caller of MetaValue cannot
  // tell it from a key stored empty.
  EXPECT_EQ(*store_->MetaValue("never_written"), "");
  // Opening a store also seeds this internal client row. The counts of paired_clients in the
  // import tests below include it, so an empty import still leaves one row.
  EXPECT_EQ(QueryText("SELECT label || '|' || first_paired_at FROM paired_clients WHERE id = "
                      "'vesk-internal-auth'"),
            "Internal auth session transport|2026-03-01T08:05:09Z");
  ASSERT_TRUE(store_->SetMeta("k", "v1").has_value());
  // The second write to a key replaces the first instead of failing on the existing row.
  ASSERT_TRUE(store_->SetMeta("k", "v2").has_value());
  EXPECT_EQ(*store_->MetaValue("k"), "v2");
}

TEST_F(DbStoreTest, PathWithoutFolderOpensInWorkingFolder) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  // The working folder belongs to the whole process, so the relative path "plain.db" resolves
  // against the temporary folder just while the store is being opened.
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto s = Store::Open("plain.db", "fp", "", Options());
  // This goes back before the result of the open is checked: a failed ASSERT leaves the test at
  // once, and later tests would then run inside the temporary folder.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE(FileExists(dir_.Sub("plain.db")));
  EXPECT_TRUE((*s)->Close().has_value());
}

TEST_F(DbStoreTest, EveryCallAfterCloseFails) {
  ASSERT_TRUE(store_->Close().has_value());
  EXPECT_TRUE(store_->Close().has_value());  // a second close is harmless
  auto v = store_->MetaValue("server_id");
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(IsError(v.error(), kDatabaseClosed));
  // The refusal must also reach the free functions that take the store, and Begin, so the test
  // goes past the store's own MetaValue.
  EXPECT_FALSE(ListUsers(*store_).has_value());
  EXPECT_FALSE(AuthenticateAccessToken(*store_, "x").has_value());
  EXPECT_FALSE(store_->Begin().has_value());
  store_.reset();
}

TEST_F(DbStoreTest, AuditRowStoresBlankActorAsNull) {
  auto tx = store_->Begin();
  ASSERT_TRUE(tx.has_value());
  JSONValue detail = {{"zeta", "<&>"}, {"alpha", 1}};
  auto row = InsertAuditTx(*tx, clock_->Now(), "test.action", "   ", " client ", detail);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  // This second row swaps the cases: a real actor with spaces around it and an empty client. It
  // also takes its id from the caller, where InsertAuditTx makes one of 32 characters.
  auto row2 = InsertAuditTxWithID(*tx, "fixed-id", clock_->Now(), "test.other", " bob ", "",
                                  JSONValue::object());
  ASSERT_TRUE(row2.has_value());
  // The commit comes before the checks because the QueryText calls below are not given the
  // transaction.
  ASSERT_TRUE(tx->Commit().has_value());

  EXPECT_EQ(row->id.size(), 32u);
  EXPECT_FALSE(row->actor_username.has_value());
  // Blankness decides between NULL and a value, but nothing is trimmed: " client " and " bob "
  // keep their spaces, while "   " and "" become NULL.
  EXPECT_EQ(row->paired_client_id, " client ");
  EXPECT_EQ(row->detail_json, R"({"alpha":1,"zeta":"\u003c\u0026\u003e"})");
  EXPECT_EQ(QueryText("SELECT actor_username FROM audit_events WHERE id = ?", {row->id}), "<null>");
  EXPECT_EQ(QueryText("SELECT paired_client_id FROM audit_events WHERE id = ?", {row->id}),
            " client ");
  EXPECT_EQ(QueryText("SELECT detail_json FROM audit_events WHERE id = ?", {row->id}),
            row->detail_json);
  EXPECT_EQ(QueryText("SELECT created_at FROM audit_events WHERE id = ?", {row->id}),
            "2026-03-01T08:05:09Z");
  EXPECT_EQ(QueryText("SELECT actor_username FROM audit_events WHERE id = 'fixed-id'"), " bob ");
  EXPECT_EQ(QueryText("SELECT paired_client_id FROM audit_events WHERE id = 'fixed-id'"), "<null>");
}

TEST_F(DbStoreTest, TransactionRollsBackUnlessCommitted) {
  {
    // The inner block destroys the transaction without a commit before MetaValue runs. The empty
    // string read afterwards is the answer for a key that has no value, so the write of "v" is
    // gone.
    auto tx = store_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(SetMetaTx(*tx, "k", "v").has_value());
  }
  EXPECT_EQ(*store_->MetaValue("k"), "");
}

TEST_F(DbStoreTest, BoundValuesKeepTheirKind) {
  // An Arg views its text, so the optionals must outlive the table.
  const std::optional<std::string> absent;
  const std::optional<std::string> present = "x";
  struct Case {
    const char* name;
    Arg arg;
    // The name SQLite's typeof gives the bound value. It separates an empty text from a NULL,
    // which the text alone would leave to the "<null>" marker of QueryText.
    const char* type;
    const char* text;
  } cases[] = {
      {"empty view without storage", Arg(std::string_view()), "text", ""},
      {"empty literal", Arg(""), "text", ""},
      {"text", Arg(std::string_view("abc")), "text", "abc"},
      {"absent optional", Arg(absent), "null", "<null>"},
      {"present optional", Arg(present), "text", "x"},
      {"integer", Arg(int64_t{7}), "integer", "7"},
      {"null", Arg(nullptr), "null", "<null>"},
  };
  // Each Arg is bound twice, once for its type and once for its value. The view without storage is
  // the delicate case: SQLite binds a null text pointer as NULL, yet this Arg must arrive as an
  // empty text.
  for (const auto& c : cases) {
    EXPECT_EQ(QueryText("SELECT typeof(?)", {c.arg}), c.type) << c.name;
    EXPECT_EQ(QueryText("SELECT ?", {c.arg}), c.text) << c.name;
  }
}

// ---- older state file

class LegacyImportTest : public DbStoreTest {
 protected:
  // The base SetUp is deliberately not called: just the clock is made, and no store is open yet.
  // Each test can thus write data/state.json first and then call OpenStore, which is when the
  // import happens.
  void SetUp() override { clock_ = std::make_shared<FakeClock>(testing::DbTestStart()); }
};

TEST_F(LegacyImportTest, NoFileMakesANewServerID) {
  OpenStore();
  EXPECT_EQ(store_->ServerID().size(), 32u);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM users"), 0);
  // The one client is the seeded internal row, not an imported one.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM paired_clients"), 1);
}

TEST_F(LegacyImportTest, ImportsServerIDClientsAndOwnerOnce) {
  // The file mixes edge cases: "OWNER" is matched despite its case, c2 has no pairing time, the
  // owner's time carries an offset, and an unknown key must not stop the import.
  dir_.Write("data/state.json", R"({
    "serverId": "legacy-server",
    "OWNER": {"username": "Boss", "passwordHash": "$2a$10$abc", "createdAt": "2024-05-06T07:08:09+02:00"},
    "pairedClients": [
      {"id": "c1", "label": "Laptop", "firstPairedAt": "2024-01-01T00:00:00.5Z"},
      {"id": "c2", "label": "Desk"}
    ],
    "unknown": true
  })");
  OpenStore();
  EXPECT_EQ(store_->ServerID(), "legacy-server");
  EXPECT_EQ(QueryText("SELECT label || '|' || first_paired_at FROM paired_clients WHERE id = "
                      "'c1'"),
            "Laptop|2024-01-01T00:00:00.5Z");
  // A missing firstPairedAt is stored as the zero time, year 1, rather than as NULL or the current
  // time.
  EXPECT_EQ(QueryText("SELECT first_paired_at FROM paired_clients WHERE id = 'c2'"),
            "0001-01-01T00:00:00Z");
  // The owner's username serves as the id, and its lower-case form as the normalized name. The
  // time is converted to UTC: 07:08:09 at +02:00 becomes 05:08:09Z, and updated_at starts out
  // equal to created_at.
  EXPECT_EQ(QueryText("SELECT username || '|' || normalized_username || '|' || password_hash || "
                      "'|' || role_id || '|' || role_name || '|' || is_enabled || '|' || "
                      "created_at || '|' || updated_at FROM users WHERE id = 'Boss'"),
            "Boss|boss|$2a$10$abc|owner|Owner|1|2024-05-06T05:08:09Z|2024-05-06T05:08:09Z");

  // Deleting the server id makes the next start import again; existing rows are kept.
  Exec("DELETE FROM meta WHERE key = 'server_id'");
  // The changed label makes an overwrite visible: a second import that replaced rows would bring
  // "Laptop" back. The server id returning from the file shows that the import did run again.
  Exec("UPDATE paired_clients SET label = 'Mine' WHERE id = 'c1'");
  ReopenStore();
  EXPECT_EQ(store_->ServerID(), "legacy-server");
  EXPECT_EQ(QueryText("SELECT label FROM paired_clients WHERE id = 'c1'"), "Mine");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(LegacyImportTest, BlankServerIDStillImportsTheRest) {
  dir_.Write("data/state.json",
             R"({"serverId": "   ", "pairedClients": [{"id": "c1", "label": "L"}]})");
  OpenStore();
  // A server id of spaces counts as missing, so a new one of 32 characters is made, while the
  // client from the same file is still imported.
  EXPECT_EQ(store_->ServerID().size(), 32u);
  EXPECT_NE(store_->ServerID(), "   ");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM paired_clients WHERE id = 'c1'"), 1);
}

TEST_F(LegacyImportTest, MalformedFileStopsTheOpenAndImportsNothing) {
  dir_.Write("data/state.json", R"({"serverId": "x", "pairedClients": [)");
  auto s = Store::Open(DbPath(), "fp", LegacyPath(), Options());
  ASSERT_FALSE(s.has_value());
  // A valid empty object lets the same database open this time. The single client counted below is
  // the seeded row, so the refused open left no client behind.
  dir_.Write("data/state.json", "{}");
  OpenStore();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM paired_clients"), 1);
}

}  // namespace
}  // namespace vesk::db
