// copy_file and copy_dir in the real program, run by event definitions on a chat event that the
// quento mod drops into its outbox: the copies that go through, and every refusal of the
// sandbox (the program's data folder as source and as destination, links out of the allowed
// folder, more than 2,000 files, more than 2 GiB, an existing target without overwrite), each
// leaving the folders as they were.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "db/event_definitions.h"
#include "db/managed_server_setup.h"
#include "db/store.h"
#include "support/db_peek.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"
#include "support/wait_until.h"

namespace vesk::testing {
// Named for the file: the test program's files compile as one unit.
namespace file_copy_process {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct CopyCase {
  std::string name;  // the global the outcome lands in
  std::string call;  // the built-in call
  std::string want;  // "ok", or "<errorCode>|<errorMessage>"
};

constexpr char kSettings[] = "Pal/Saved/Config/WindowsServer/PalWorldSettings.ini";

// Plan order; a run makes at most 8 copies, so each definition takes a handful.
const std::vector<std::vector<CopyCase>> kCopies = {
    {
        {"file_ok", std::string("copy_file(\"") + kSettings + "\", \"exports\")", "ok"},
        {"dir_ok", "copy_dir(\"Pal/Saved/SaveGames/world\", \"snapshots\")", "ok"},
        {"from_data", "copy_file(\"VESK/server/vesk.db\", \"exports\")",
         "file_path_denied|the source path is protected and cannot be copied"},
        {"into_data", std::string("copy_file(\"") + kSettings + "\", \"VESK/server\")",
         "file_path_denied|the destination path is protected and cannot be written"},
        {"link_out", "copy_file(\"escape\", \"exports\")",
         "file_path_denied|the source path is outside the allowed folders"},
        {"link_out_dest", std::string("copy_file(\"") + kSettings + "\", \"escape_dir\")",
         "file_path_denied|the destination path is outside the allowed folders"},
        {"link_in_tree", "copy_dir(\"linked\", \"snapshots\")",
         "file_path_denied|the source folder contains a link or junction"},
    },
    {
        {"many", "copy_dir(\"many\", \"snapshots\")",
         "file_copy_too_large|the copy exceeds the 2000 file limit"},
        {"huge", "copy_file(\"big/huge.bin\", \"exports\")",
         "file_copy_too_large|the copy exceeds the 2147483648 byte limit"},
        {"exists", std::string("copy_file(\"") + kSettings + "\", \"kept\")",
         "file_target_exists|the destination already exists and overwrite was not requested"},
        {"overwrite", std::string("copy_file(\"") + kSettings + "\", \"kept\", false, true)", "ok"},
        {"zipped", "copy_dir(\"Pal/Saved/SaveGames/world\", \"archives\", true)", "ok"},
    },
};

std::string ScriptOf(const std::vector<CopyCase>& cases) {
  std::string script;
  for (const CopyCase& c : cases) {
    script += "set local.r = " + c.call + "\n";
    script += "if get(local.r, \"ok\") then\n  set global." + c.name + " = \"ok\"\nelse\n";
    script +=
        "  set global." + c.name +
        " = concat(get(local.r, \"errorCode\"), \"|\", get(local.r, \"errorMessage\"))\nend\n";
  }
  return script;
}

// A global's text while the server runs; "<none>" when it is not set. A read that meets the
// server's write is asked again.
std::string Global(const std::string& db_path, const std::string& name) {
  std::optional<std::vector<std::string>> rows;
  EXPECT_TRUE(WaitUntil([&] {
    rows =
        Peek(db_path, "SELECT string_value FROM event_script_globals WHERE name = '" + name + "'");
    return rows.has_value();
  })) << "no read of the running server's database succeeded";
  if (!rows || rows->empty()) return "<none>";
  return (*rows)[0];
}

// The names under `dir`, recursively, relative to it.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileCopyProcessTest, CopiesFromAChatEventAndTheSandboxRefusals) {
  const std::string binary = TestHooksBinaryPath();
  ASSERT_FALSE(binary.empty()) << "VESK_BUILD_DIR is not set";
  // The program's home is the install root too, so that its data folder lies inside the
  // allowed folder and is refused for what it is.
  TempDir home;
  TempDir outside;
  home.Write("VESK/server/config.json", "{\n  \"listenAddress\": \"127.0.0.1:0\"\n}");
  const std::string root = home.path();
  const std::string data = home.Sub("VESK/server");
  const std::string db_path = data + "/vesk.db";
  const std::string outbox = home.Sub("outbox");

  home.Write(kSettings, "settings v1\n");
  home.Write("Pal/Saved/SaveGames/world/a.sav", "A");
  home.Write("Pal/Saved/SaveGames/world/sub/b.sav", "BB");
  home.Write("kept/PalWorldSettings.ini", "old\n");
  home.Write("linked/ok.txt", "ok");
  outside.Write("secret.txt", "outside");
  fs::create_symlink(outside.Sub("secret.txt"), home.Sub("linked/out"));
  fs::create_symlink(outside.Sub("secret.txt"), home.Sub("escape"));
  fs::create_directories(outside.Sub("drop"));
  fs::create_symlink(outside.Sub("drop"), home.Sub("escape_dir"));
  fs::create_directories(home.Sub("many"));
  for (int i = 0; i < 2001; ++i) home.Write("many/f" + std::to_string(i), "");
  // One byte over the limit, sparse: it costs no disk.
  fs::create_directories(home.Sub("big"));
  {
    const int fd = ::open(home.Sub("big/huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{2147483648} + 1), 0);
    ::close(fd);
  }

  {
    auto store = db::Store::Open(db_path, std::string(64, '0'), data + "/state.json");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    db::ManagedServerSetupInput in;
    in.install_mode = "install_new";
    in.managed_paths.install_root = root;
    in.managed_paths.quento_outbox_path = outbox;
    ASSERT_TRUE(db::SaveManagedServer(**store, db::SessionContext{}, in).has_value());
    for (size_t i = 0; i < kCopies.size(); ++i) {
      db::EventDefinition d = db::NewUserEventDefinition();
      d.id = d.name = "copies-" + std::to_string(i);
      d.enabled = true;
      d.event_type_key = "player.chat";
      d.sort_order = static_cast<int64_t>(i);
      d.script = ScriptOf(kCopies[i]);
      d.script_version = "NS.v1";
      auto created = db::CreateEventDefinition(**store, d);
      ASSERT_TRUE(created.has_value()) << created.error().message();
    }
    ASSERT_TRUE((*store)->Close().has_value());
  }

  // The consumer clears what waits at its start: one envelope is there then, so that its line
  // tells when the chat event can go in.
  const std::string pending = outbox + "/pending";
  auto drop = [&](int sequence) {
    const std::string id = "ev-" + std::to_string(sequence);
    const std::string envelope = fmt::format(
        R"({{"schemaVersion":1,"eventId":"{}","sequence":{},"producerSessionId":"ps-1",)"
        R"("eventType":"player.chat","eventTimeUtc":"2026-06-20T17:37:01.25Z",)"
        R"("source":"quento","server":{{"instanceId":"inst-1"}},"player":{{"name":"Ann",)"
        R"("playerUid":"uid-ann","identityConfidence":"stable"}},"payload":{{"message":"copy"}}}})",
        id, sequence);
    ASSERT_TRUE(WriteFile(pending + "/." + id + ".tmp", envelope, 0644).has_value());
    fs::rename(pending + "/." + id + ".tmp", fmt::format("{}/{:010d}.json", pending, sequence));
  };
  fs::create_directories(pending);
  ASSERT_NO_FATAL_FAILURE(drop(1));
  ServerProcess proc(home.path(), {"VESK_TEST_QUENTO_POLL_MS=50"}, binary);
  ASSERT_FALSE(proc.WaitForLine("Quento consumer: cleared (\\d+) stale pending events").empty())
      << proc.Output();
  ASSERT_NO_FATAL_FAILURE(drop(2));

  const std::string last = kCopies.back().back().name;
  ASSERT_TRUE(
      vesk::testing::WaitUntil([&] { return Global(db_path, last) != "<none>"; }, Scaled(60s)))
      << proc.Output();
  for (const auto& cases : kCopies) {
    for (const CopyCase& c : cases) EXPECT_EQ(Global(db_path, c.name), c.want) << c.call;
  }

  // What went through is there; nothing else was written, nothing staged is left.
  EXPECT_EQ(ReadAll(home.Sub("exports/PalWorldSettings.ini")), "settings v1\n");
  EXPECT_EQ(Tree(home.Sub("exports")), std::vector<std::string>{"PalWorldSettings.ini"});
  EXPECT_EQ(Tree(home.Sub("snapshots")),
            (std::vector<std::string>{"world", "world/a.sav", "world/sub", "world/sub/b.sav"}));
  EXPECT_EQ(ReadAll(home.Sub("snapshots/world/sub/b.sav")), "BB");
  EXPECT_EQ(ReadAll(home.Sub("kept/PalWorldSettings.ini")), "settings v1\n");
  EXPECT_EQ(Tree(home.Sub("kept")), std::vector<std::string>{"PalWorldSettings.ini"});
  EXPECT_EQ(Tree(home.Sub("archives")), std::vector<std::string>{"world.zip"});
  EXPECT_FALSE(fs::exists(home.Sub("VESK/server/PalWorldSettings.ini")));
  EXPECT_EQ(Tree(outside.path()), (std::vector<std::string>{"drop", "secret.txt"}));

  proc.Signal(SIGINT);
  ASSERT_EQ(proc.Wait(Scaled(10s)), std::optional<int>(0)) << proc.Output();
}

}  // namespace file_copy_process
}  // namespace vesk::testing
