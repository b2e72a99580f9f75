#include "http/hangup_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vesk::http::internal {
namespace {
constexpr uint64_t kWakeToken = 0;
}

HangupWatcher::HangupWatcher() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

HangupWatcher::~HangupWatcher() {
  thread_.request_stop();
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

uint64_t HangupWatcher::Watch(int fd, std::function<void()> on_hangup) {
  std::lock_guard lock(mu_);
  uint64_t token = next_token_++;
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;  // EPOLLHUP and EPOLLERR are always reported
  ev.data.u64 = token;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watched_[token] = {fd, std::move(on_hangup)};
  return token;
}

void HangupWatcher::Unwatch(uint64_t token) {
  if (token == 0) return;
  {
    std::lock_guard lock(mu_);
    auto it = watched_.find(token);
    if (it != watched_.end()) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.first, nullptr);
      watched_.erase(it);
    }
  }
  // A callback taken out just before may still be running; wait for it.
  std::lock_guard wait(run_mu_);
}

void HangupWatcher::Loop(std::stop_token stop) {
  epoll_event events[64];
  while (!stop.stop_requested()) {
    int n = ::epoll_wait(epoll_fd_, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      uint64_t token = events[i].data.u64;
      if (token == kWakeToken) {
        uint64_t v;
        (void)!::read(wake_fd_, &v, sizeof v);
        continue;
      }
      std::function<void()> fn;
      std::unique_lock run(run_mu_);
      {
        std::lock_guard lock(mu_);
        auto it = watched_.find(token);
        if (it == watched_.end()) continue;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.first, nullptr);
        fn = std::move(it->second.second);
        watched_.erase(it);
      }
      if (fn) fn();
    }
  }
}

}  // namespace vesk::http::internal
