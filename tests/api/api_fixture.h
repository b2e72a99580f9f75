// An API server over a real store on a temporary file, with one account per built-in role
// (and one whose role grants nothing), for in-process requests against Routes().
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "api/test_server.h"
#include "base/json.h"
#include "broker/broker.h"
#include "db/store.h"
#include "eventing/manager.h"
#include "http/message.h"
#include "install/manager.h"
#include "runtime/supervisor.h"
#include "support/temp_dir.h"

namespace vesk::eventing {
class Manager;
}

namespace vesk::testing {

inline constexpr char kTestPassword[] = "Passw0rdTest";
inline constexpr char kNoPermissionRole[] = "nothing";

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the store and builds the server; `with_accounts` creates the owner and one user per
  // role: "owner", "admin", "moderator", "viewer" and "nothing" (usernames equal the role id).
  void Start(bool with_accounts, db::StoreOptions store_options = {},
             TestServerOptions server_options = {});

  // One request through the route table, from the peer address remote_ip_.
  http::Response Call(const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& bearer = "",
                      const std::string& authorization = "");

  // A new session of the account named after `role`: the parsed login answer.
  JSONValue Login(const std::string& role);
  std::string AccessToken(const std::string& role);

  static JSONValue Parse(const http::Response& resp);

  TempDir dir_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<broker::Broker> broker_;
  // Handed to the server when set before Start.
  std::shared_ptr<runtime::Supervisor> supervisor_;
  std::shared_ptr<install::Manager> installer_;
  std::unique_ptr<TestServer> server_;
  http::Handler handler_;
  std::string bootstrap_token_;
  db::SessionContext owner_;
  // Set before Start: the server gets an event manager over the store (events_).
  bool with_events_ = false;
  std::shared_ptr<eventing::Manager> events_;
  // The options of that manager.
  eventing::ManagerOptions events_options_;
  // config.json's "devManagedEventOverride" as the server sees it.
  bool dev_managed_event_override_ = false;
  // Extra headers of the requests that Call makes.
  http::HeaderList extra_headers_;
  // The peer address of the requests that Call makes.
  std::string remote_ip_ = "127.0.0.1";
};

}  // namespace vesk::testing
