// A manager on the TLS fake with a short tick: settings held in memory, the token in a file,
// and recorders for the status notices and incoming messages.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discord/manager.h"
#include "session_fixture.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"

namespace vesk::discord::testing {

// Supplies what a manager needs to run against the fake Discord server, and records what it
// reports. SetUp starts the fake and prepares settings, token file and logs; a test then adjusts
// these, calls Make to build the manager, and starts it. From there the manager reads
// MemorySettings and calls the two logs on threads other than the test's, which is why their state
// sits behind mutexes. Tests follow progress by waiting on the logs or on the manager's status.
class MemorySettings final : public SettingsProvider {
 public:
  Result<db::DiscordSettings> GetDiscordSettings(const ContextPtr&) override {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      delay = delay_;
    }
    // Sleeps without the lock, so a test can still change the settings meanwhile; the read below
    // then sees the change.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu_);
    // Counted after the delay and before the failure check, so failed reads count and one still
    // sleeping does not.
    ++reads_;
    if (failure_) return Fail(Error(*failure_));
    return settings_;
  }
  void Set(db::DiscordSettings s) {
    std::lock_guard lock(mu_);
    settings_ = std::move(s);
  }
  // Runs f under the lock, so changes to several fields appear to a reader together. f must not
  // call back into this object: the mutex is not recursive.
  template <class F>
  void Edit(F&& f) {
    std::lock_guard lock(mu_);
    f(settings_);
  }
  // While a text is set, reads fail with it; nullopt lets them succeed again with the settings
  // kept all along.
  void SetFailure(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  void SetDelay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  db::DiscordSettings settings_;
  std::optional<std::string> failure_;
  std::chrono::milliseconds delay_{0};
  int reads_ = 0;
};

class StatusLog final : public StatusChangeCallback {
 public:
  // Runs on the caller's thread and always answers with a failure, so the tests also show that the
  // manager carries on when a listener fails.
  Status OnStatusChange(const ContextPtr& ctx, const DiscordStatus& status) override {
    EXPECT_TRUE(ctx->Deadline().has_value());
    {
      std::lock_guard lock(mu_);
      seen_.push_back(EncodeStatus(status));
    }
    cv_.notify_all();
    return Fail(Error("listeners may fail; nothing changes"));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Searches the whole history, so a notice from before the call satisfies it at once. This
  // catches short-lived states, but a text seen earlier does not prove a new change.
  bool WaitSeen(const std::string& needle,
                std::chrono::milliseconds timeout = vesk::testing::Scaled(10000ms)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const std::string& s : seen_) {
        if (s.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

class MessageLog final : public MessageCallback {
 public:
  // Records the message and its thread, then may hold the caller to show that calls overlap. With
  // a rendezvous of 2, the first call waits with inside_ at 1 and the second raises it to 2 and
  // wakes the first. The test of max_inside_ lets the first go even if the second has already
  // left. With 0 nothing waits, and after five seconds a lone call goes on anyway.
  Status OnMessage(const ContextPtr&, const Message& m) override {
    std::unique_lock lock(mu_);
    messages_.push_back(m);
    threads_.push_back(std::this_thread::get_id());
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    cv_.notify_all();
    // With a rendezvous set, each call waits until that many are inside at once.
    cv_.wait_for(lock, 5000ms,
                 [&] { return inside_ >= rendezvous_ || max_inside_ >= rendezvous_; });
    --inside_;
    cv_.notify_all();
    return Fail(Error("ignored"));
  }
  std::vector<Message> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Messages are recorded on entry, so this can return while their callbacks are still held at the
  // rendezvous.
  bool WaitCount(size_t n, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }
  // Set it before messages arrive: it wakes no waiting call, and max_inside_ is not reset, so a
  // number reached earlier no longer holds anyone.
  void SetRendezvous(int n) {
    std::lock_guard lock(mu_);
    rendezvous_ = n;
  }
  int max_inside() {
    std::lock_guard lock(mu_);
    return max_inside_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  // Filled together with messages_, so equal positions belong to the same call.
  std::vector<std::thread::id> threads_;
  int inside_ = 0;
  int max_inside_ = 0;
  int rendezvous_ = 0;
};

// A complete set of settings that leads to "connected"; a test spoils single fields to reach
// another state.
inline db::DiscordSettings EnabledSettings() {
  db::DiscordSettings s;
  s.enabled = true;
  s.application_id = "900000000000000002";
  s.guild_id = kGuildID;
  s.ignore_bot_messages = true;
  s.ignore_webhook_messages = true;
  s.channel_mappings = {
      {"general", kChannelID, true, true, true},
      {"other", kOtherChannelID, false, true, false},
  };
  return s;
}

class ManagerTestBase : public ::testing::Test {
 public:  // table-driven cases arrange the fixture through a reference
  void SetUp() override {
    fake_ = StartFake(true, 10000);
    ASSERT_NE(fake_, nullptr);
    settings_ = std::make_shared<MemorySettings>();
    settings_->Set(EnabledSettings());
    // The line ending is part of the setup: the token matches the fake's only if the provider
    // trims it.
    WriteToken(std::string(kToken) + "\r\n");
    status_ = std::make_shared<StatusLog>();
    messages_ = std::make_shared<MessageLog>();
  }
  // Ends the manager while the members of derived fixtures still exist, since those are destroyed
  // before the members of this class.
  void TearDown() override { manager_.reset(); }

  // May also be called between Make and Start: the provider holds the path and reads the file
  // later.
  void WriteToken(const std::string& text) { dir_.Write("discord-token.txt", text); }
  std::string TokenPath() const { return dir_.Sub("discord-token.txt"); }

  ManagerOptions Options(std::chrono::milliseconds tick = 100ms) {
    ManagerOptions o;
    o.reconcile_interval = tick;
    o.session = FastOptions(*fake_, true);
    return o;
  }
  // Builds without starting, so the callbacks are in place before the first pass. A second call
  // replaces the manager but keeps the settings and logs, whose counts carry on.
  void Make(ManagerOptions o) {
    manager_ = std::make_unique<Manager>(
        settings_, std::make_shared<FileTokenProvider>(TokenPath()), std::move(o));
    manager_->SetStatusChangeCallback(status_);
    manager_->SetMessageCallback(messages_);
  }
  void MakeAndStart(std::chrono::milliseconds tick = 100ms) {
    Make(Options(tick));
    // A failed ASSERT returns from this helper only; the test that called it goes on.
    ASSERT_TRUE(manager_->Start(Context::Background()).has_value());
  }
  DiscordStatus Status() { return manager_->GetStatus(Context::Background()); }
  std::string StatusJSON() { return EncodeStatus(Status()); }
  // Looks at the present state, so one that comes and goes quickly can be missed;
  // StatusLog::WaitSeen finds those.
  bool WaitState(const std::string& state,
                 std::chrono::milliseconds timeout = vesk::testing::Scaled(10000ms)) {
    return FakeDiscord::WaitFor([&] { return Status().state == state; }, timeout);
  }
  bool WaitStatus(const std::string& state, const std::string& error,
                  std::chrono::milliseconds timeout = vesk::testing::Scaled(10000ms)) {
    return FakeDiscord::WaitFor(
        [&] {
          // One snapshot for both comparisons, so that state and text belong to the same moment.
          auto s = Status();
          return s.state == state && s.error_msg == error;
        },
        timeout);
  }
  // Opcode 2 is IDENTIFY in the gateway protocol. The count covers the fake's whole life, across
  // reconnects and replaced managers.
  int Identifies() { return static_cast<int>(fake_->FramesWithOp(2).size()); }

  vesk::testing::TempDir dir_;
  std::unique_ptr<FakeDiscord> fake_;
  std::shared_ptr<MemorySettings> settings_;
  std::shared_ptr<StatusLog> status_;
  std::shared_ptr<MessageLog> messages_;
  std::unique_ptr<Manager> manager_;
};

}  // namespace vesk::discord::testing
