#include "stream_ops.h"

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "ryx/clock.h"
#include "ryx/kernel/streaming.h"
#include "ryx/wire_stream.h"

namespace ryx::boardhost {
namespace {

// What a request holds against its process's bounds until it is collected: itself and its headers.
struct Charges {
  kernel::QuotaCharge request, headers;
};

struct Completed {
  uint64_t tag;
  NTSTATUS status;
  std::vector<uint8_t> headers;
  std::shared_ptr<Charges> charges;
};

// One client's finished stream requests, until it collects them. Completions run on kernel threads,
// possibly at DISPATCH level: they only append and wake.
struct Queue {
  std::mutex mu;
  std::list<Completed> done;
  WakeId wake = NewWakeId();
};

// What one completion adds to a wait's reply: its tag, status and the length of its headers.
constexpr size_t kCompletionFields = 8 + 4 + 4;

struct Entry {
  std::weak_ptr<kernel::ClientProcess> process;
  std::shared_ptr<Queue> queue;
};

std::mutex g_mu;
std::map<const kernel::ClientProcess*, Entry> g_queues;

// The queue of the calling process; queues of processes that went away are dropped on the way.
std::shared_ptr<Queue> QueueOf(kernel::ClientProcess& process) {
  std::shared_ptr<kernel::ClientProcess> caller;
  if (kernel::RequestContext* c = kernel::CurrentRequest()) caller = c->process;
  std::lock_guard<std::mutex> lk(g_mu);
  for (auto it = g_queues.begin(); it != g_queues.end();) {
    it = it->second.process.expired() ? g_queues.erase(it) : std::next(it);
  }
  Entry& e = g_queues[&process];
  if (!e.queue || e.process.expired()) {
    e.queue = std::make_shared<Queue>();
    e.process = caller;
  }
  return e.queue;
}

std::vector<uint8_t> Submit(wire::Reader& r, kernel::ClientProcess& process) {
  wire::Writer out;
  const uint64_t pin = r.U64();
  const bool read = r.U32() != 0;
  std::vector<uint8_t> headers = r.Bytes();
  const uint64_t tag = r.U64();
  if (!r.Ok()) return out.I32(STATUS_INVALID_PARAMETER).Data();
  // In flight or uncollected, a request and its headers count against its process (its pid, whatever its
  // tokens).
  auto charges = std::make_shared<Charges>();
  charges->request = process.Charge(kernel::ProcessQuota::kStreamRequests, wire::kMaxStreamRequests);
  charges->headers = process.Charge(kernel::ProcessQuota::kStreamHeaderBytes, wire::kMaxStreamHeaderBytes,
                                    headers.size());
  if (!charges->request || !charges->headers) return out.I32(STATUS_INSUFFICIENT_RESOURCES).Data();
  std::shared_ptr<Queue> q = QueueOf(process);
  // The completion's place in its queue is made now: the completion itself, which may come from under the
  // driver's locks, then takes no memory and cannot be lost for want of it.
  auto place = std::make_shared<std::list<Completed>>(1);
  place->front().tag = tag;
  place->front().charges = std::move(charges);
  NTSTATUS s = kernel::SubmitStream(process, pin, read, headers, [q, place](kernel::StreamCompletion&& c) {
    place->front().status = c.status;
    place->front().headers = std::move(c.headers);
    {
      std::lock_guard<std::mutex> lk(q->mu);
      q->done.splice(q->done.end(), *place);
    }
    Clock::Get().Wake(q->wake);
  });
  return out.I32(s).Data();
}

std::vector<uint8_t> Wait(wire::Reader& r, kernel::ClientProcess& process) {
  wire::Writer out;
  const uint64_t timeout = std::min<uint64_t>(r.U64(), wire::kMaxStreamWait);
  const uint32_t most = std::max<uint32_t>(1, r.U32());
  if (!r.Ok()) return out.I32(STATUS_INVALID_PARAMETER).Data();
  std::shared_ptr<Queue> q = QueueOf(process);
  Clock::Get().Wait({q->wake}, Now() + static_cast<Time>(timeout), [&] {
    std::lock_guard<std::mutex> lk(q->mu);
    return !q->done.empty();
  });
  // As many as the reply has room for: a reply past the message limit would cost the connection, and with
  // it what was taken. One request's headers always fit (the kernel bounds their count and size).
  std::list<Completed> taken;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    size_t size = 4 + 4;
    while (!q->done.empty() && count < most) {
      const size_t next = kCompletionFields + q->done.front().headers.size();
      if (count > 0 && size + next > wire::kMaxMessage) break;
      size += next;
      taken.splice(taken.end(), q->done, q->done.begin());
      ++count;
    }
  }
  try {
    out.I32(taken.empty() ? STATUS_TIMEOUT : STATUS_SUCCESS).U32(static_cast<uint32_t>(count));
    for (const Completed& c : taken) out.U64(c.tag).I32(c.status).Bytes(c.headers.data(), c.headers.size());
  } catch (const std::bad_alloc&) {
    // No memory for the reply: the completions wait for the next wait, in their order.
    std::lock_guard<std::mutex> lk(q->mu);
    q->done.splice(q->done.begin(), taken);
    throw;
  }
  return out.Data();
}

}  // namespace

std::vector<uint8_t> ServeStream(wire::Reader& r, kernel::ClientProcess& process) {
  wire::Writer out;
  const auto op = static_cast<wire::StreamOp>(r.U32());
  if (!r.Ok()) return out.I32(STATUS_INVALID_PARAMETER).Data();
  switch (op) {
    case wire::StreamOp::kCreatePin: {
      const uint64_t filter = r.U64();
      std::vector<uint8_t> create = r.Bytes();
      uint64_t pin = 0;
      NTSTATUS s = r.Ok() ? kernel::CreatePin(process, filter, create, &pin) : STATUS_INVALID_PARAMETER;
      return out.I32(s).U64(pin).Data();
    }
    case wire::StreamOp::kSetPinState: {
      const uint64_t pin = r.U64();
      const uint32_t state = r.U32();
      return out.I32(r.Ok() ? kernel::SetPinState(process, pin, state) : STATUS_INVALID_PARAMETER).Data();
    }
    case wire::StreamOp::kGetPinState: {
      const uint64_t pin = r.U64();
      uint32_t state = 0;
      NTSTATUS s = r.Ok() ? kernel::GetPinState(process, pin, &state) : STATUS_INVALID_PARAMETER;
      return out.I32(s).U32(state).Data();
    }
    case wire::StreamOp::kResetPin: {
      const uint64_t pin = r.U64();
      const uint32_t reset = r.U32();
      return out.I32(r.Ok() ? kernel::ResetPin(process, pin, reset) : STATUS_INVALID_PARAMETER).Data();
    }
    case wire::StreamOp::kSubmit:
      return Submit(r, process);
    case wire::StreamOp::kWait:
      return Wait(r, process);
    case wire::StreamOp::kCreateClock: {
      const auto num = static_cast<int64_t>(r.U64());
      const auto den = static_cast<int64_t>(r.U64());
      uint64_t clock = 0;
      NTSTATUS s = r.Ok() ? kernel::CreateClock(process, num, den, &clock) : STATUS_INVALID_PARAMETER;
      return out.I32(s).U64(clock).Data();
    }
    case wire::StreamOp::kSetClockState: {
      const uint64_t clock = r.U64();
      const uint32_t state = r.U32();
      return out.I32(r.Ok() ? kernel::SetClockState(process, clock, state) : STATUS_INVALID_PARAMETER).Data();
    }
    case wire::StreamOp::kReadClock:
    case wire::StreamOp::kReadPinClock: {
      const uint64_t file = r.U64();
      int64_t time = 0, system = 0;
      NTSTATUS s = STATUS_INVALID_PARAMETER;
      if (r.Ok()) {
        s = op == wire::StreamOp::kReadClock ? kernel::ReadClock(process, file, &time, &system)
                                             : kernel::ReadPinClock(process, file, &time, &system);
      }
      return out.I32(s).U64(static_cast<uint64_t>(time)).U64(static_cast<uint64_t>(system)).Data();
    }
    case wire::StreamOp::kSetPinClock: {
      const uint64_t pin = r.U64();
      const uint64_t clock = r.U64();
      return out.I32(r.Ok() ? kernel::SetPinClock(process, pin, clock) : STATUS_INVALID_PARAMETER).Data();
    }
  }
  return out.I32(STATUS_INVALID_DEVICE_REQUEST).Data();
}

}  // namespace ryx::boardhost
