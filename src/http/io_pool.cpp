#include "http/io_pool.h"

#include "base/log.h"

namespace vesk::http::internal {

IoPool::IoPool(std::size_t free_threads, std::chrono::milliseconds surplus_idle)
    : free_threads_(free_threads != 0
                        ? free_threads
                        : std::max<std::size_t>(2, std::thread::hardware_concurrency())),
      surplus_idle_(surplus_idle) {
  work_.emplace(boost::asio::make_work_guard(*ioc_));
}

IoPool::~IoPool() { Stop(); }

void IoPool::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  for (std::size_t i = 0; i < free_threads_; ++i) SpawnLocked();
}

void IoPool::SpawnLocked() {
  const std::size_t id = next_id_++;
  try {
    threads_.emplace(id, std::thread([this, id] { Run(id); }));
  } catch (const std::system_error& e) {
    // The threads already running carry on.
    Logf("http: cannot start an I/O thread: {}", e.what());
  }
}

void IoPool::Run(std::size_t id) {
  for (;;) {
    const std::size_t ran = ioc_->run_one_for(surplus_idle_);
    std::unique_lock lock(mu_);
    if (!exited_.empty()) {
      // A thread that ended is joined at once: until then it keeps its stack.
      std::vector<std::thread> done;
      done.swap(exited_);
      lock.unlock();
      for (auto& t : done) t.join();
      lock.lock();
    }
    const bool surplus = threads_.size() > blocking_ + free_threads_;
    if (ioc_->stopped() || (ran == 0 && surplus && !stopping_)) {
      // Joined by the next spawn or by Stop: a thread that is not joined keeps its stack.
      auto it = threads_.find(id);
      exited_.push_back(std::move(it->second));
      threads_.erase(it);
      cv_.notify_all();
      return;
    }
  }
}

void IoPool::JoinExited() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(exited_);
  }
  for (auto& t : done) t.join();
}

IoPool::Blocking::Blocking(IoPool& pool) : pool_(pool) {
  bool spawned = false;
  {
    std::lock_guard lock(pool_.mu_);
    ++pool_.blocking_;
    // Half the threads may be taken before another one starts: a short request is over before
    // a thread would have started for it.
    if (!pool_.stopping_ &&
        pool_.threads_.size() <
            pool_.blocking_ + std::max<std::size_t>(1, pool_.free_threads_ / 2)) {
      pool_.SpawnLocked();
      spawned = true;
    }
  }
  if (spawned) pool_.JoinExited();
}

IoPool::Blocking::~Blocking() {
  std::lock_guard lock(pool_.mu_);
  --pool_.blocking_;
}

std::size_t IoPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void IoPool::Stop() {
  {
    std::unique_lock lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      work_.reset();
    }
    // The threads run what is left and end when the io_context runs out of work.
    cv_.wait(lock, [&] { return threads_.empty(); });
  }
  JoinExited();
}

}  // namespace vesk::http::internal
