// The fixture of the end-to-end tests: the real vesk-server binary in a private data directory
// (an XDG_CONFIG_HOME of its own) listening on a loopback port of its own, an HTTPS client to
// it, and the steps every such test takes (accounts made in the store before it runs, start and
// wait until it serves, the bootstrap token, log in, read a JSON answer). Every server started
// here ends in the teardown.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/https_client.h"
#include "support/install_root.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"

namespace vesk::db {
class Store;
struct SessionContext;
}  // namespace vesk::db

namespace vesk::testing {

// The JSON body of an answer; a failed request or a body that is not JSON fails the test and
// gives null.
JSONValue JSON(const Result<HttpAnswer>& answer);

// The live updates of one push connection (/ws/events with a ticket, its greeting read first, so
// that nothing published afterwards is missed), read on the test's own thread as it waits.
class EventWatcher {
 public:
  EventWatcher(uint16_t port, const std::string& ticket);
  ~EventWatcher();
  EventWatcher(const EventWatcher&) = delete;
  EventWatcher& operator=(const EventWatcher&) = delete;

  // Reads until a message satisfies `done` (true) or `timeout` has passed (false). A read cut
  // short ends the connection, so after a false answer nothing more is read.
  bool ReadUntil(const std::function<bool(const JSONValue&)>& done,
                 std::chrono::milliseconds timeout = Scaled(std::chrono::milliseconds(20000)));
  // The messages read so far whose type starts with `prefix`, then forgets every message.
  std::vector<JSONValue> Take(const std::string& prefix);

 private:
  std::unique_ptr<WsClient> ws_;
  std::vector<JSONValue> seen_;
};

// An account made beside the owner: its username and role id.
struct StoreAccount {
  std::string username;
  std::string role;
};

class EndToEndTest : public ::testing::Test {
 protected:
  // Picks the port and writes config.json with the listen address only.
  void SetUp() override;
  // Ends every server still running.
  void TearDown() override;

  // config.json of the data directory: the listen address, then `members` ("\"key\": value"
  // each), in order.
  void WriteConfig(const std::vector<std::string>& members = {});
  // Makes, in the data directory's store before a server runs on it, the owner "Owner1" and then
  // `users`, all with `password`, the users created by the owner's session; `more` (when given)
  // then adds records with the store still open, acting as the owner. Any failure fails the test.
  void CreateAccounts(
      const std::string& password, const std::vector<StoreAccount>& users = {},
      const std::function<void(db::Store&, const db::SessionContext& owner)>& more = {});
  // Starts `binary` (with `env`, "KEY=value" each) and waits until it serves; client_ then
  // talks to it.
  ServerProcess& StartServer(const std::vector<std::string>& env = {},
                             const std::string& binary = ServerBinaryPath());
  // Signals `server` and expects it to end cleanly within 15 seconds.
  void StopServer(ServerProcess& server, int sig = SIGTERM);
  // The server started last.
  ServerProcess& server() { return *servers_.back(); }
  // The owner bootstrap token `server` prints (the test fails without one).
  std::string BootstrapToken(ServerProcess& server);

  Result<HttpAnswer> Do(const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& bearer = "");
  // The access token of a new session (the login must succeed).
  std::string Login(const std::string& username, const std::string& password);
  // An enabled chat definition ("player.chat") named `name` with `script`, made by the session
  // of `bearer` (the answer must be 201); its id.
  std::string DefineChatRun(const std::string& bearer, const std::string& name,
                            const std::string& script);
  // A push connection of the session whose access token is `bearer`.
  std::unique_ptr<EventWatcher> Watch(const std::string& bearer);

  TempDir home_;
  uint16_t port_ = 0;
  std::unique_ptr<HttpsClient> client_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
};

// An end-to-end test whose server manages a game install root of its own: two loopback ports
// picked for the game's RCON and REST API, and the game's files. The teardown ends the servers
// first, then everything running from the root.
class InstallRootEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The game's files: the settings file (the tests' fixture naming rcon_port_ and rest_port_,
  // with each of `changes` made: the first text replaced by the second, which must be there),
  // the log and save folders.
  void PrepareInstallRoot(const std::vector<std::pair<std::string, std::string>>& changes = {});
  // The server copy, once launched, serves those ports with `password` and writes its ports and
  // pid to PortsFile().
  void ServeSettingsPorts(const std::string& password);
  // CreateAccounts with `password`, then the install root saved as the attached managed server.
  void CreateAccountsAndAttach(const std::string& password);
  std::string PortsFile() const { return root_.Sub("server.ports"); }

  InstallRoot root_;
  int rcon_port_ = 0;
  int rest_port_ = 0;
};

}  // namespace vesk::testing
