#include "FrameBands.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace ryx::bands {
namespace {

// A thread takes on a frame for each this many pixels: SD frames stay on one thread.
constexpr uint64_t kPixelsPerThread = 256 * 1024;
constexpr uint32_t kMaxWorkers = 3;
constexpr uint32_t kBandsPerThread = 4;

std::atomic<bool> g_splitting{true};

// The first line of band `index` of `bands`: whole granules, the larger bands first.
uint32_t BandStart(uint32_t lines, uint32_t bands, uint32_t granule, uint32_t index) {
  const uint32_t granules = (lines + granule - 1) / granule;
  return std::min(lines, (granules / bands * index + std::min(index, granules % bands)) * granule);
}

// One ForEachBand call. Tasks hold it by shared pointer: a worker that starts after every band has been
// claimed finds nothing to do and never touches the caller's function.
struct Job {
  const std::function<void(uint32_t, uint32_t, uint32_t)>* band = nullptr;
  uint32_t lines = 0, granule = 1, bands = 1;
  std::atomic<uint32_t> next{0};
  std::atomic<uint32_t> slots{0};
  std::mutex mutex;
  std::condition_variable finished;
  uint32_t done = 0;  // under mutex
  std::exception_ptr error;

  // Claims and runs bands until none is left, under a slot of its own.
  void Work() {
    const uint32_t slot = slots.fetch_add(1);
    for (uint32_t index = next.fetch_add(1); index < bands; index = next.fetch_add(1)) {
      std::exception_ptr failure;
      try {
        (*band)(BandStart(lines, bands, granule, index), BandStart(lines, bands, granule, index + 1), slot);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (failure && !error) error = failure;
      if (++done == bands) finished.notify_all();
    }
  }
};

class Pool {
 public:
  // The process's pool, made at the first call; nullptr in a forked child of the process that made it.
  static Pool* Get() {
    // Never destroyed: a worker may still be parked when the process exits.
    static Pool* const pool = new Pool;
    return pool->owner_ == ::getpid() ? pool : nullptr;
  }

  uint32_t Workers() const { return static_cast<uint32_t>(workers_); }

  void Post(std::shared_ptr<Job> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  Pool() : owner_(::getpid()) {
    const unsigned cores = std::thread::hardware_concurrency();
    const size_t wanted = cores > 1 ? std::min<size_t>(kMaxWorkers, cores - 1) : 0;
    for (size_t i = 0; i < wanted; ++i) {
      try {
        std::thread([this] { Run(); }).detach();
        ++workers_;
      } catch (const std::system_error&) {
        break;  // the callers do the work themselves
      }
    }
  }

  [[noreturn]] void Run() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->Work();
    }
  }

  const pid_t owner_;
  size_t workers_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
};

uint32_t Split(uint32_t lines, uint64_t pixels, uint32_t granule, uint32_t workers) {
  const uint64_t granules = (uint64_t{lines} + granule - 1) / granule;
  const uint64_t threads = std::min<uint64_t>(uint64_t{workers} + 1, pixels / kPixelsPerThread);
  if (!g_splitting.load() || threads < 2) return 1;
  return static_cast<uint32_t>(std::max<uint64_t>(1, std::min(granules, threads * kBandsPerThread)));
}

}  // namespace

bool SetSplitting(bool on) { return g_splitting.exchange(on); }

uint32_t BandCount(uint32_t lines, uint64_t pixels, uint32_t granule) {
  granule = std::max(1u, granule);
  if (Split(lines, pixels, granule, kMaxWorkers) <= 1) return 1;  // no pool made for a small frame
  Pool* pool = Pool::Get();
  return pool ? Split(lines, pixels, granule, pool->Workers()) : 1;
}

uint32_t SlotCount(uint32_t bands) {
  Pool* pool = bands > 1 ? Pool::Get() : nullptr;
  return pool ? std::min(bands, pool->Workers() + 1) : 1;
}

void ForEachBand(uint32_t lines, uint32_t bands, uint32_t granule,
                 const std::function<void(uint32_t, uint32_t, uint32_t)>& band) {
  granule = std::max(1u, granule);
  bands = std::max(1u, std::min(bands, (lines + granule - 1) / granule));
  const uint32_t threads = SlotCount(bands);
  if (threads <= 1) {
    // This thread alone, with nothing allocated or shared: also the way of a forked child, which may have
    // been forked while another thread held the allocator's lock.
    std::exception_ptr error;
    for (uint32_t i = 0; i < bands; ++i) {
      try {
        band(BandStart(lines, bands, granule, i), BandStart(lines, bands, granule, i + 1), 0);
      } catch (...) {
        if (!error) error = std::current_exception();
      }
    }
    if (error) std::rethrow_exception(error);
    return;
  }
  auto job = std::make_shared<Job>();
  job->band = &band;
  job->lines = lines;
  job->granule = granule;
  job->bands = bands;
  Pool* pool = Pool::Get();
  for (uint32_t i = 1; i < threads; ++i) pool->Post(job);
  job->Work();
  std::unique_lock<std::mutex> lock(job->mutex);
  job->finished.wait(lock, [&] { return job->done == job->bands; });
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace ryx::bands
