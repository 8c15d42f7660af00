// A kernel service thread (DPCs, timers, work items) that sleeps in Clock::Wait on its own wake id.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "internal.h"

namespace ryx::kernel::detail {

class ServiceThread {
 public:
  // body(stop) runs until stop reads true; it waits with Wait().
  explicit ServiceThread(std::function<void(const std::atomic<bool>&)> body) : body_(std::move(body)) {}
  ~ServiceThread() { Stop(); }

  WakeId Id() {
    std::call_once(id_once_, [this] { id_ = NewWakeId(); });
    return id_;
  }

  void Start() {
    std::lock_guard<std::mutex> lk(mu_);
    if (thread_.joinable()) return;
    stop_ = false;
    Id();
    thread_ = StartThread([this] { body_(stop_); });
    running_ = true;
  }

  void Stop() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!thread_.joinable()) return;
    stop_ = true;
    Clock::Get().Wake(Id());
    {
      Clock::IdleScope idle;  // the join is not a clock wait
      thread_.join();
    }
    running_ = false;
  }

  bool Running() const { return running_.load(); }

  void Kick() { Clock::Get().Wake(Id()); }

 private:
  std::function<void(const std::atomic<bool>&)> body_;
  std::mutex mu_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::once_flag id_once_;
  WakeId id_ = 0;
};

}  // namespace ryx::kernel::detail
