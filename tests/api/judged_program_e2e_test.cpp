// The real binary starts the game's program only as the very file it judged: a link at the
// program's name (to a script of anyone's) is refused with the reason and runs nothing; and the
// program it does start (here a script at PalServer.exe) is given only what it needs of the
// manager's environment, never the variables that lead to the manager's own data.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/json.h"
#include "support/end_to_end.h"
#include "support/install_root.h"
#include "support/time_scale.h"
#include "support/wait_until.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace judged_program_e2e {

constexpr char kPassword[] = "JudgedPass123";

class JudgedProgramEndToEndTest : public InstallRootEndToEndTest {
 protected:
  void SetUp() override {
    InstallRootEndToEndTest::SetUp();
    PrepareInstallRoot();
    CreateAccountsAndAttach(kPassword);
  }
  // A shell script at `path` that writes its environment to `record` and ends.
  void WriteRecordingScript(const std::string& path, const std::string& record) {
    std::ofstream(path) << "#!/bin/sh\nenv >'" << record << ".tmp'\nmv '" << record << ".tmp' '"
                        << record << "'\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
};

TEST_F(JudgedProgramEndToEndTest, ALinkAtTheProgramsNameIsRefusedWithTheReason) {
  const std::string script = home_.Sub("elsewhere.sh");
  const std::string record = home_.Sub("ran.env");
  WriteRecordingScript(script, record);
  std::filesystem::remove(root_.launcher());
  std::filesystem::create_symlink(script, root_.launcher());
  ServerProcess& manager = StartServer();
  const std::string bearer = Login("owner1", kPassword);
  auto start = Do("POST", "/api/server/runtime/start", "", bearer);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->status, 500) << start->body;
  const std::string cause =
      manager.WaitForLine("api: POST /api/server/runtime/start: 500 runtime_start_failed: (.+)$");
  EXPECT_NE(cause.find(root_.launcher() + " is a symbolic link and is not started"),
            std::string::npos)
      << manager.Output();
  EXPECT_FALSE(std::filesystem::exists(record)) << "the link was followed";
  StopServer(manager);
}

TEST_F(JudgedProgramEndToEndTest, TheGameSeesOnlyTheEnvironmentItNeeds) {
  const std::string record = home_.Sub("game.env");
  std::filesystem::remove(root_.launcher());
  WriteRecordingScript(root_.launcher(), record);
  ServerProcess& manager =
      StartServer({"LANG=C.UTF-8", "WINEDEBUG=-all", "VESK_EXTRA_SECRET=do-not-pass",
                   "AWS_SECRET_KEY=x", "FAKE_PAL_MODE=normal"});
  const std::string bearer = Login("owner1", kPassword);
  auto start = Do("POST", "/api/server/runtime/start", "", bearer);
  ASSERT_TRUE(start.has_value());
  ASSERT_EQ(start->status, 200) << start->body << manager.Output();
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(record); },
                        Scaled(std::chrono::milliseconds(10000))))
      << manager.Output();
  std::set<std::string> names;
  std::istringstream in(ReadAll(record));
  for (std::string line; std::getline(in, line);) {
    if (const size_t eq = line.find('='); eq != std::string::npos) names.insert(line.substr(0, eq));
  }
  for (const char* name :
       {"XDG_CONFIG_HOME", "VESK_EXTRA_SECRET", "AWS_SECRET_KEY", "FAKE_PAL_MODE"}) {
    EXPECT_EQ(names.count(name), 0u) << name << " reached the game";
  }
  for (const char* name : {"PATH", "LANG", "WINEDEBUG"}) {
    EXPECT_EQ(names.count(name), 1u) << name << " did not reach the game";
  }
  const std::set<std::string> shell_own = {"PWD", "SHLVL", "_", "OLDPWD"};
  for (const std::string& name : names) {
    if (shell_own.count(name) != 0) continue;
    const bool kept = name == "PATH" || name == "HOME" || name == "USER" || name == "LOGNAME" ||
                      name == "SHELL" || name == "TMPDIR" || name == "TZ" || name == "LANG" ||
                      name == "LANGUAGE" || name.rfind("LC_", 0) == 0 ||
                      name.rfind("WINE", 0) == 0 || name.ends_with("SAN_OPTIONS");
    EXPECT_TRUE(kept) << name << " reached the game";
  }
  StopServer(manager);
}

}  // namespace judged_program_e2e
}  // namespace vesk::testing
