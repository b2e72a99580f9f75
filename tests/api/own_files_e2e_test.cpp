// The real binary's own files in its data directory, as another account on the machine finds
// them: the database (every password and session-token hash) and its journal, and the TLS key,
// are the manager's account's alone from the moment they exist; a wider file left from before is
// narrowed at start, saying so once; a bot token file that others can read is warned of. The
// data directory, config.json and the certificate keep their modes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/end_to_end.h"
#include "support/outside_connection.h"
#include "support/wait_until.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace own_files_e2e {

using namespace std::chrono_literals;

// The data directory the fixture gives the server, and a file in it.
class OwnFilesTest : public EndToEndTest {
 protected:
  std::string Data() { return home_.Sub("VESK/server"); }
  std::string DataFile(const std::string& name) { return Data() + "/" + name; }
};

constexpr char kPassword[] = "Passw0rdTest";

// How many times `text` appears in `output`.
size_t Count(const std::string& output, const std::string& text) {
  size_t n = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
  return n;
}

// What an account other than the manager's ("nobody") can do with `name` in `folder`, a child
// process that switched to it: bit 1 when it could open the file for reading, bit 2 when it could
// give the file a name of its own in `drop` (a folder anyone may write). The folders are opened
// by this process, so only the file's own mode decides.
int WhatNobodyCanDo(int folder, const std::string& name, int drop) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
    int can = 0;
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      can |= 1;
      ::close(fd);
    }
    if (::linkat(folder, name.c_str(), drop, name.c_str(), 0) == 0) can |= 2;
    _exit(can);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status);
}

// A first start makes the database owner-only, and the engine gives its journal the same mode:
// seen while a login's write waits for a read held open from outside. The data directory, the
// certificate stays readable; where the test runs as root, the account
// "nobody" can neither read the database and the key nor link them.
TEST_F(OwnFilesTest, AFreshStartMakesTheDatabaseAndItsJournalOwnerOnly) {
  ASSERT_FALSE(TestHooksBinaryPath().empty());
  // The server's writes wait for the read held below as long as it takes, in any build.
  StartServer({"VESK_TEST_DB_BUSY_MS=120000"}, TestHooksBinaryPath());
  const std::string token = BootstrapToken(server());
  EXPECT_EQ(ModeOf(DataFile("vesk.db")), 0600);
  EXPECT_EQ(ModeOf(DataFile("server-key.pem")), 0600);

  // The owner's account is written while this process holds a read open: the write waits for
  // it with its journal made.
  {
    OutsideConnection outside(DataFile("vesk.db"));
    auto read = outside.HoldRead();
    std::thread owner([&] {
      auto made =
          Do("POST", "/api/setup/initialize",
             R"({"token":")" + token + R"(","username":"owner1","password":")" + kPassword + "\"}");
      EXPECT_TRUE(made.has_value() && made->status == 200)
          << (made ? made->body : made.error().message());
    });
    const std::string journal = DataFile("vesk.db-journal");
    const bool seen =
        WaitUntil([&] { return std::filesystem::exists(journal); }, Scaled(20000ms), 1ms);
    if (seen) EXPECT_EQ(ModeOf(journal), 0600);
    read->Release();
    owner.join();
    EXPECT_TRUE(seen) << "no journal while the write waited";
  }

  if (::geteuid() != 0) return;  // only root can act as another account
  const std::string drop = home_.Sub("drop");
  std::filesystem::create_directories(drop);
  ASSERT_EQ(::chmod(drop.c_str(), 01777), 0);
  const int folder = ::open(Data().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int drop_fd = ::open(drop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_GE(drop_fd, 0);
  for (const std::string& name : std::vector<std::string>{"vesk.db", "server-key.pem"}) {
    EXPECT_EQ(WhatNobodyCanDo(folder, name, drop_fd), 0) << name;
  }
  // The check itself sees what another account can do: it reads the certificate.
  EXPECT_EQ(WhatNobodyCanDo(folder, "server-cert.pem", drop_fd) & 1, 1);
  ::close(folder);
  ::close(drop_fd);
}

// Files left wider than owner-only from before (the database, the key) are narrowed at start,
// each with one line; a bot token file that others can read is warned of once, and left as the
// operator placed it.
TEST_F(OwnFilesTest, WiderFilesAreNarrowedAtStartAndAReadableTokenIsWarnedOf) {
  ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword));
  StartServer();
  StopServer(server());
  std::ofstream(DataFile("discord-token.txt")) << "not-a-real-token\n";
  for (const auto& [name, mode] : std::vector<std::pair<std::string, mode_t>>{
           {"vesk.db", 0644}, {"server-key.pem", 0640}, {"discord-token.txt", 0644}}) {
    ASSERT_EQ(::chmod(DataFile(name).c_str(), mode), 0);
  }

  ServerProcess& p = StartServer();
  const std::string db_line = "store: " + DataFile("vesk.db") +
                              " was readable by other accounts (mode 0644): narrowed to 0600";
  const std::string key_line = "tls: " + DataFile("server-key.pem") +
                               " was readable by other accounts (mode 0640): narrowed to 0600";
  const std::string token_line =
      "warning: " + DataFile("discord-token.txt") + " can be read by other accounts (mode 0644)";
  EXPECT_TRUE(p.WaitOutput("listening on")) << p.Output();
  const std::string output = p.Output();
  EXPECT_EQ(Count(output, db_line), 1u) << output;
  EXPECT_EQ(Count(output, key_line), 1u) << output;
  EXPECT_EQ(Count(output, token_line), 1u) << output;
  EXPECT_EQ(ModeOf(DataFile("vesk.db")), 0600);
  EXPECT_EQ(ModeOf(DataFile("server-key.pem")), 0600);
  EXPECT_EQ(ModeOf(DataFile("discord-token.txt")), 0644);
  EXPECT_EQ(Login("owner1", kPassword).empty(), false);

  // Owner-only now: the next start says nothing of them.
  StopServer(p);
  ServerProcess& again = StartServer();
  EXPECT_TRUE(again.WaitOutput("listening on")) << again.Output();
  EXPECT_EQ(Count(again.Output(), "readable by other accounts"), 0u) << again.Output();
}

}  // namespace own_files_e2e
}  // namespace vesk::testing
