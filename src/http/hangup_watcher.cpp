#include "http/hangup_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vesk::http::internal {
namespace {
constexpr uint64_t kWakeToken = 0;
}

void HangupWatcher::Slot::Arm(const ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!hung_up_) {
      armed_ = ctx;
      return;
    }
  }
  ctx->Cancel();
}

void HangupWatcher::Slot::Disarm() {
  ContextPtr done;  // released outside the lock
  std::lock_guard lock(mu_);
  done.swap(armed_);
}

void HangupWatcher::Slot::HungUp() {
  ContextPtr ctx;
  {
    std::lock_guard lock(mu_);
    hung_up_ = true;
    ctx.swap(armed_);
  }
  // The request may have finished meanwhile: cancelling its context then changes nothing.
  if (ctx) ctx->Cancel();
}

HangupWatcher::HangupWatcher() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  thread_ = ServiceThread("https hang-up watcher", FailurePolicy::Passes(),
                          [this](std::stop_token stop) { Loop(stop); });
}

HangupWatcher::~HangupWatcher() {
  thread_.request_stop();
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

std::shared_ptr<HangupWatcher::Slot> HangupWatcher::Register(int fd) {
  if (fd < 0) return nullptr;
  auto slot = std::make_shared<Slot>();
  std::lock_guard lock(mu_);
  uint64_t token = next_token_++;
  epoll_event ev{};
  // One report per connection: after its client hung up there is nothing more to notice.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;  // EPOLLHUP and EPOLLERR are always reported
  ev.data.u64 = token;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return nullptr;
  slot->token_ = token;
  watched_[token] = slot;
  return slot;
}

void HangupWatcher::Unregister(const std::shared_ptr<Slot>& slot, int fd) {
  if (!slot) return;
  std::lock_guard lock(mu_);
  // Removed while the socket is still open: the number may name another socket once closed.
  // A closed socket (fd < 0) has already left the set.
  if (fd >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  watched_.erase(slot->token_);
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
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard lock(mu_);
        auto it = watched_.find(token);
        if (it == watched_.end()) continue;  // unregistered meanwhile
        slot = it->second;
      }
      slot->HungUp();
    }
  }
}

}  // namespace vesk::http::internal
