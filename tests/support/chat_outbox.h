// A managed server whose mod outbox is a folder of the test's, and chat events of the mod
// dropped into it whole, as the mod writes them (aside first, then renamed into place).
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "db/account_types.h"
#include "db/managed_server_setup.h"
#include "db/store.h"

namespace vesk::testing {

// Saves the managed server over `install_root`, its event outbox at `outbox`.
inline void SaveServerWithOutbox(db::Store& store, const std::string& install_root,
                                 const std::string& outbox) {
  db::ManagedServerSetupInput in;
  in.install_mode = "install_new";
  in.managed_paths.install_root = install_root;
  in.managed_paths.quento_outbox_path = outbox;
  auto saved = db::SaveManagedServer(store, db::SessionContext{}, in);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
}

// A chat event of the mod numbered `n`, at `time`, saying `message`, written into the outbox's
// `pending` folder.
inline void DropChatEvent(const std::string& pending, int n, const std::string& time,
                          const std::string& message) {
  const std::string content = fmt::format(
      R"({{"schemaVersion":1,"eventId":"chat-{0}","sequence":{0},"producerSessionId":"ps-1",)"
      R"("eventType":"player.chat","eventTimeUtc":"{1}","source":"quento",)"
      R"("server":{{"instanceId":"inst-1"}},"player":{{"name":"Ann","playerUid":"uid-1",)"
      R"("identityConfidence":"stable"}},"payload":{{"message":"{2}"}}}})",
      n, time, message);
  const std::string tmp = pending + "/.w" + std::to_string(n) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  ASSERT_EQ(::rename(tmp.c_str(), fmt::format("{}/{:010d}.json", pending, n).c_str()), 0);
}

}  // namespace vesk::testing
