// Pins, stream requests and clocks through the board host (wire::Op::kStream).
#include <algorithm>
#include <memory>

#include "connection.h"
#include "handles.h"
#include "ryx/streaming_client.h"
#include "ryx/win32.h"
#include "ryx/wire_stream.h"

namespace ryx::user {
namespace {

using wire::StreamOp;

// The host's file behind a device handle (a filter, pin or clock); false for anything else.
bool FileOf(HANDLE h, uint64_t* file) {
  // Only device objects carry a host file id; events, processes and threads are refused like an
  // unknown handle.
  auto obj = LookupHandle(h);
  if (!obj || obj->kind != Object::kDevice) return false;
  *file = obj->file_id;
  return true;
}

wire::Writer Op(StreamOp op) {
  wire::Writer w;
  // Every stream request body begins with the sub-operation as 32 bits, followed by its operands.
  w.U32(static_cast<uint32_t>(op));
  return w;
}

// A reply naming a file the host made (a pin or a clock): a handle to it in *out.
NTSTATUS NewFileHandle(const Reply& reply, HANDLE* out) {
  wire::Reader r(reply.body);
  // The id is read before the status is looked at; a failed status is returned as the host gave
  // it, and a success with a short body is an internal error, leaving *out as the caller set it.
  const uint64_t id = r.U64();
  if (!NT_SUCCESS(reply.status)) return reply.status;
  if (!r.Ok()) return STATUS_INTERNAL_ERROR;
  auto obj = std::make_shared<Object>();
  obj->kind = Object::kDevice;
  obj->file_id = id;
  *out = AddHandle(obj);
  return STATUS_SUCCESS;
}

// For requests that carry one file and one 32-bit value and whose reply is only a status.
NTSTATUS Simple(StreamOp op, HANDLE h, uint32_t value) {
  uint64_t file = 0;
  if (!FileOf(h, &file)) return STATUS_INVALID_HANDLE;
  wire::Writer w = Op(op);
  w.U64(file).U32(value);
  return Request(wire::Op::kStream, w.Data()).status;
}

NTSTATUS ReadTime(StreamOp op, HANDLE h, int64_t* time, int64_t* system_time) {
  uint64_t file = 0;
  if (!FileOf(h, &file)) return STATUS_INVALID_HANDLE;
  wire::Writer w = Op(op);
  w.U64(file);
  Reply reply = Request(wire::Op::kStream, w.Data());
  wire::Reader r(reply.body);
  const auto t = static_cast<int64_t>(r.U64());
  const auto s = static_cast<int64_t>(r.U64());
  // A short body counts as an error only when the host reported success; null outputs are skipped.
  if (NT_SUCCESS(reply.status) && !r.Ok()) return STATUS_INTERNAL_ERROR;
  if (time) *time = t;
  if (system_time) *system_time = s;
  return reply.status;
}

}  // namespace

NTSTATUS KsCreatePin(HANDLE filter, const std::vector<uint8_t>& create, HANDLE* pin) {
  uint64_t file = 0;
  if (!pin) return STATUS_INVALID_PARAMETER;
  *pin = INVALID_HANDLE_VALUE;
  if (!FileOf(filter, &file)) return STATUS_INVALID_HANDLE;
  wire::Writer w = Op(StreamOp::kCreatePin);
  w.U64(file).Bytes(create.data(), create.size());
  return NewFileHandle(Request(wire::Op::kStream, w.Data()), pin);
}

NTSTATUS KsSetPinState(HANDLE pin, uint32_t state) { return Simple(StreamOp::kSetPinState, pin, state); }
NTSTATUS KsResetPin(HANDLE pin, uint32_t reset) { return Simple(StreamOp::kResetPin, pin, reset); }

NTSTATUS KsGetPinState(HANDLE pin, uint32_t* state) {
  uint64_t file = 0;
  if (!FileOf(pin, &file)) return STATUS_INVALID_HANDLE;
  wire::Writer w = Op(StreamOp::kGetPinState);
  w.U64(file);
  Reply reply = Request(wire::Op::kStream, w.Data());
  wire::Reader r(reply.body);
  const uint32_t s = r.U32();
  // Written only on success, and a null `state` is allowed.
  if (NT_SUCCESS(reply.status) && state) *state = s;
  return reply.status;
}

NTSTATUS KsSubmitStream(HANDLE pin, bool read, const std::vector<uint8_t>& headers, uint64_t tag) {
  uint64_t file = 0;
  if (!FileOf(pin, &file)) return STATUS_INVALID_HANDLE;
  wire::Writer w = Op(StreamOp::kSubmit);
  // The tag is carried through the host and comes back in the matching completion.
  w.U64(file).U32(read ? 1 : 0).Bytes(headers.data(), headers.size()).U64(tag);
  return Request(wire::Op::kStream, w.Data()).status;
}

NTSTATUS KsWaitForStreams(Time timeout, std::vector<StreamCompletion>* out) {
  wire::Writer w = Op(StreamOp::kWait);
  // A negative timeout is sent as 0.
  w.U64(static_cast<uint64_t>(std::max<Time>(timeout, 0))).U32(64);
  Reply reply = Request(wire::Op::kStream, w.Data());
  // NT_SUCCESS accepts STATUS_TIMEOUT, so it is checked on its own and returns with `out`
  // untouched.
  if (!NT_SUCCESS(reply.status) || reply.status == STATUS_TIMEOUT) return reply.status;
  wire::Reader r(reply.body);
  const uint32_t n = r.U32();
  // Completions decoded before a short body stay appended to `out`, even though the call then
  // reports an internal error.
  for (uint32_t i = 0; i < n && r.Ok(); ++i) {
    StreamCompletion c;
    c.tag = r.U64();
    c.status = r.I32();
    c.headers = r.Bytes();
    if (r.Ok()) out->push_back(std::move(c));
  }
  return r.Ok() ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
}

NTSTATUS KsCreateClock(int64_t numerator, int64_t denominator, HANDLE* clock) {
  if (!clock) return STATUS_INVALID_PARAMETER;
  *clock = INVALID_HANDLE_VALUE;
  wire::Writer w = Op(StreamOp::kCreateClock);
  // The signed values travel as their bit patterns.
  w.U64(static_cast<uint64_t>(numerator)).U64(static_cast<uint64_t>(denominator));
  return NewFileHandle(Request(wire::Op::kStream, w.Data()), clock);
}

NTSTATUS KsSetClockState(HANDLE clock, uint32_t state) { return Simple(StreamOp::kSetClockState, clock, state); }

NTSTATUS KsReadClock(HANDLE clock, int64_t* time, int64_t* system_time) {
  return ReadTime(StreamOp::kReadClock, clock, time, system_time);
}

NTSTATUS KsReadPinClock(HANDLE pin, int64_t* time, int64_t* system_time) {
  return ReadTime(StreamOp::kReadPinClock, pin, time, system_time);
}

NTSTATUS KsSetPinClock(HANDLE pin, HANDLE clock) {
  uint64_t pin_file = 0, clock_file = 0;
  if (!FileOf(pin, &pin_file)) return STATUS_INVALID_HANDLE;
  // A null or invalid clock handle is sent as file id 0; any other handle must be a device.
  if (clock && clock != INVALID_HANDLE_VALUE && !FileOf(clock, &clock_file)) return STATUS_INVALID_HANDLE;
  wire::Writer w = Op(StreamOp::kSetPinClock);
  w.U64(pin_file).U64(clock_file);
  return Request(wire::Op::kStream, w.Data()).status;
}

}  // namespace ryx::user
