#include "http/io_pool.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "base/log.h"

namespace vesk::http::internal {

struct IoPool::Lane {
  std::shared_ptr<boost::asio::io_context> ioc = std::make_shared<boost::asio::io_context>();
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      boost::asio::make_work_guard(*ioc)};
  std::size_t threads = 0;   // guarded by the pool's mu_
  std::size_t blocking = 0;  // guarded by the pool's mu_
  // Since when every thread of the lane is in a request; guarded by the pool's mu_.
  std::optional<std::chrono::steady_clock::time_point> starved_since;
};

namespace {

// The name the console gives an I/O thread when a handler throws.
constexpr std::string_view kLaneService = "https I/O lane";
// The lane whose thread this is; null off the pool.
thread_local void* t_lane = nullptr;
// Set by a handler that Renew posted: this thread hands its lane to a new one.
thread_local bool t_renew = false;
}  // namespace

IoPool::IoPool(std::size_t lanes, std::chrono::milliseconds surplus_idle,
               std::chrono::microseconds starved_grace)
    : surplus_idle_(surplus_idle), starved_grace_(starved_grace) {
  if (lanes == 0) lanes = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
}

IoPool::~IoPool() { Stop(); }

std::shared_ptr<boost::asio::io_context> IoPool::NextIoc() {
  // Every connection holds its lane's io_context, so the count of its holders is the lane's
  // load. Dealt in turn, a lane that fell behind got as many new connections as the others
  // and fell further behind: under load its connections waited several times as long.
  const std::size_t start = next_lane_.fetch_add(1, std::memory_order_relaxed);
  std::size_t best = start % lanes_.size();
  long best_load = lanes_[best]->ioc.use_count();
  for (std::size_t i = 1; i < lanes_.size(); ++i) {
    const std::size_t k = (start + i) % lanes_.size();
    if (const long load = lanes_[k]->ioc.use_count(); load < best_load) {
      best = k;
      best_load = load;
    }
  }
  return lanes_[best]->ioc;
}

boost::asio::io_context& IoPool::FirstIoc() { return *lanes_.front()->ioc; }

std::vector<std::shared_ptr<boost::asio::io_context>> IoPool::Iocs() const {
  std::vector<std::shared_ptr<boost::asio::io_context>> out;
  for (const auto& lane : lanes_) out.push_back(lane->ioc);
  return out;
}

void IoPool::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  for (auto& lane : lanes_) SpawnLocked(*lane);
  watchdog_ = ServiceThread("https lane watchdog", FailurePolicy::Passes(),
                            [this](std::stop_token stop) { Watch(stop); });
}

void IoPool::UpdateStarvedLocked(Lane& lane) {
  if (lane.threads > lane.blocking) {
    lane.starved_since.reset();
  } else if (!lane.starved_since) {
    lane.starved_since = std::chrono::steady_clock::now();
    watch_cv_.notify_one();
  }
}

void IoPool::Watch(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested() && !stopping_) {
    std::optional<std::chrono::steady_clock::time_point> next;
    const auto now = std::chrono::steady_clock::now();
    for (auto& lane : lanes_) {
      if (!lane->starved_since) continue;
      const auto due = *lane->starved_since + starved_grace_;
      if (due <= now) {
        SpawnLocked(*lane);
        lane->starved_since.reset();
        UpdateStarvedLocked(*lane);
      } else if (!next || due < *next) {
        next = due;
      }
    }
    if (next) {
      watch_cv_.wait_until(lock, *next);
    } else {
      watch_cv_.wait(lock);
    }
  }
}

bool IoPool::SpawnLocked(Lane& lane) {
  const std::size_t id = next_id_++;
  try {
    threads_.emplace(id, ServiceThread(kLaneService, FailurePolicy::Passes(),
                                       [this, &lane, id] { Run(lane, id); }));
    ++lane.threads;
    return true;
  } catch (const std::system_error& e) {
    // The threads already running carry on.
    Logf("http: cannot start an I/O thread: {}", e.what());
    return false;
  }
}

void IoPool::Renew() {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopping_) return;
  }
  for (auto& lane : lanes_) boost::asio::post(*lane->ioc, [] { t_renew = true; });
}

void IoPool::Run(Lane& lane, std::size_t id) {
  t_lane = &lane;
  for (;;) {
    // A handler that throws leaves run_one_for; the lane goes on with its next handler.
    std::size_t ran = 1;
    GuardedPass(kLaneService, [&] { ran = lane.ioc->run_one_for(surplus_idle_); });
    std::unique_lock lock(mu_);
    if (!exited_.empty()) {
      // A thread that ended is joined at once: until then it keeps its stack.
      lock.unlock();
      JoinExited();
      lock.lock();
    }
    // The new thread is started first: the lane is never without one.
    const bool renewed = std::exchange(t_renew, false) && !stopping_ && SpawnLocked(lane);
    const bool surplus = lane.threads > lane.blocking + 1;
    if (lane.ioc->stopped() || renewed || (ran == 0 && surplus && !stopping_)) {
      auto it = threads_.find(id);
      exited_.push_back(std::move(it->second));
      threads_.erase(it);
      --lane.threads;
      UpdateStarvedLocked(lane);
      cv_.notify_all();
      return;
    }
  }
}

IoPool::Blocking::Blocking(IoPool& pool) : pool_(pool), lane_(static_cast<Lane*>(t_lane)) {
  if (lane_ == nullptr) return;
  std::lock_guard lock(pool_.mu_);
  ++lane_->blocking;
  if (!pool_.stopping_) pool_.UpdateStarvedLocked(*lane_);
}

IoPool::Blocking::~Blocking() {
  if (lane_ == nullptr) return;
  std::lock_guard lock(pool_.mu_);
  --lane_->blocking;
  pool_.UpdateStarvedLocked(*lane_);
}

void IoPool::Stop() {
  {
    std::unique_lock lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      for (auto& lane : lanes_) lane->work.reset();
      watch_cv_.notify_all();
    }
    // The threads run what is left and end when their io_context runs out of work.
    cv_.wait(lock, [&] { return threads_.empty(); });
  }
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watch_cv_.notify_all();
    watchdog_.join();
  }
  JoinExited();
}

void IoPool::JoinExited() {
  std::vector<ServiceThread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(exited_);
  }
  for (auto& t : done) t.join();
}

}  // namespace vesk::http::internal
