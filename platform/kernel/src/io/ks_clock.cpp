// Reference clocks: a stream-time clock that clients create, run and read, and give to their pins as
// the master clock the driver reads (IKsReferenceClock).
#include "ks_objects.h"
#include "ryx/kernel/iomanager.h"

namespace ryx::kernel::ks {

// refs_ starts at 1, the reference CreateClock hands to the clock file; AttachClock and
// KsPinGetReferenceClockInterface each add one more.
ULONG ReferenceClock::AddRef() { return ++refs_; }

// Each holder releases once: the clock file's destructor, a pin's close or detach, and a driver
// done with the interface. The last release deletes the clock, so no pointer to it may be used
// afterwards.
ULONG ReferenceClock::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// Callers hold mu_. While running, the system ticks since started_ are scaled by num_/den_ in 128
// bits so the product cannot overflow. With num_ 1, den_ 2, base_ 300 and 1000 ticks elapsed, the
// result is 300 + 500 = 800. In any other state the held base_ comes back.
LONGLONG ReferenceClock::StreamTime(LONGLONG system) {
  if (state_ != KSSTATE_RUN) return base_;
  const __int128 run = static_cast<__int128>(system - started_) * num_ / den_;
  return base_ + static_cast<LONGLONG>(run);
}

LONGLONG ReferenceClock::GetTime() {
  std::lock_guard<std::mutex> lk(mu_);
  return StreamTime(KeQueryPerformanceCounter(nullptr).QuadPart);
}

// This is the raw performance counter, unscaled and independent of the state, so it needs no lock.
LONGLONG ReferenceClock::GetPhysicalTime() { return KeQueryPerformanceCounter(nullptr).QuadPart; }

LONGLONG ReferenceClock::GetCorrelatedTime(PLONGLONG SystemTime) {
  std::lock_guard<std::mutex> lk(mu_);
  // One counter read serves both results, so the stream time and *SystemTime describe the same
  // instant.
  const LONGLONG system = KeQueryPerformanceCounter(nullptr).QuadPart;
  if (SystemTime) *SystemTime = system;
  return StreamTime(system);
}

LONGLONG ReferenceClock::GetCorrelatedPhysicalTime(PLONGLONG SystemTime) {
  // Physical time is the system time itself, so both outputs are the same reading.
  const LONGLONG system = KeQueryPerformanceCounter(nullptr).QuadPart;
  if (SystemTime) *SystemTime = system;
  return system;
}

NTSTATUS ReferenceClock::GetResolution(KSRESOLUTION* Resolution) {
  if (!Resolution) return STATUS_INVALID_PARAMETER;
  // It reports one counter tick with no error; a null pointer is refused.
  Resolution->Granularity = 1;
  Resolution->Error = 0;
  return STATUS_SUCCESS;
}

NTSTATUS ReferenceClock::GetState(PKSSTATE State) {
  if (!State) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lk(mu_);
  *State = state_;
  return STATUS_SUCCESS;
}

void ReferenceClock::SetState(KSSTATE state) {
  std::lock_guard<std::mutex> lk(mu_);
  const LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
  // base_ must be computed from the old state_ and started_, before they change. Suppose the clock
  // runs 1:1 from base_ 0 since tick 100 and PAUSE comes at 400: base_ becomes 300, and GetTime
  // returns 300 until a later RUN counts on from there. STOP always resets to 0.
  base_ = state == KSSTATE_STOP ? 0 : StreamTime(now);
  started_ = now;
  state_ = state;
}

}  // namespace ryx::kernel::ks

namespace ryx::kernel {

namespace {

// keep holds the file, so the returned raw pointer stays valid for the caller's scope. A missing
// file or one of another kind gives null.
ks::ClockFile* FindClock(ClientProcess& process, uint64_t id, std::shared_ptr<ks::FileBase>* keep) {
  *keep = ks::FindFile(process, id);
  return *keep && (*keep)->kind == ks::Kind::kClock ? static_cast<ks::ClockFile*>(keep->get()) : nullptr;
}

}  // namespace

NTSTATUS CreateClock(ClientProcess& process, int64_t numerator, int64_t denominator, uint64_t* clock_file) {
  // A rate no clock runs at is refused; within the range the time cannot wrap in centuries of running.
  const __int128 num = numerator, den = denominator;
  // The products are taken in 128 bits so the check itself cannot overflow. The accepted ratio
  // lies between 1/kMaxClockRate and kMaxClockRate, both ends included.
  if (num <= 0 || den <= 0 || num > kMaxClockRate * den || den > kMaxClockRate * num) return STATUS_INVALID_PARAMETER;
  QuotaCharge charge = process.Charge(ProcessQuota::kFiles, kMaxFilesPerProcess);
  if (!charge) return STATUS_INSUFFICIENT_RESOURCES;
  auto f = std::make_shared<ks::ClockFile>();
  // The quota charge moves into the file, so it is held until the file object is freed.
  f->charge = std::move(charge);
  // The clock's initial reference belongs to the file and is released by ClockFile's destructor.
  f->clock = new ks::ReferenceClock(numerator, denominator);
  *clock_file = ks::AddFile(process, f);
  return STATUS_SUCCESS;
}

NTSTATUS SetClockState(ClientProcess& process, uint64_t clock_file, uint32_t state) {
  std::shared_ptr<ks::FileBase> keep;
  ks::ClockFile* c = FindClock(process, clock_file, &keep);
  if (!c) return STATUS_INVALID_HANDLE;
  // The handle is checked first, so a bad handle is reported ahead of a bad state.
  if (state > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  c->clock->SetState(static_cast<KSSTATE>(state));
  return STATUS_SUCCESS;
}

NTSTATUS ReadClock(ClientProcess& process, uint64_t clock_file, int64_t* time, int64_t* system_time) {
  std::shared_ptr<ks::FileBase> keep;
  ks::ClockFile* c = FindClock(process, clock_file, &keep);
  if (!c) return STATUS_INVALID_HANDLE;
  LONGLONG system = 0;
  *time = c->clock->GetCorrelatedTime(&system);
  if (system_time) *system_time = system;
  return STATUS_SUCCESS;
}

NTSTATUS SetPinClock(ClientProcess& process, uint64_t pin_file, uint64_t clock_file) {
  std::shared_ptr<ks::FileBase> pin = ks::FindFile(process, pin_file);
  if (!pin || pin->kind != ks::Kind::kPin) return STATUS_INVALID_HANDLE;
  ks::ReferenceClock* clock = nullptr;
  std::shared_ptr<ks::FileBase> keep;
  // A clock_file of 0 detaches the pin's clock, because AttachClock then receives null.
  if (clock_file) {
    ks::ClockFile* c = FindClock(process, clock_file, &keep);
    if (!c) return STATUS_INVALID_HANDLE;
    clock = c->clock;
  }
  // AttachClock takes its own reference, so the pin keeps the clock after this clock file is
  // closed.
  return ks::AttachClock(static_cast<ks::Pin&>(*pin), clock);
}

namespace {

const KSCLOCK_DISPATCH* PinClockOf(ks::FileBase* f) {
  if (!f || f->kind != ks::Kind::kPin) return nullptr;
  const KSPIN_DESCRIPTOR_EX* pd = static_cast<ks::Pin*>(f)->ks.Descriptor;
  // Only pins whose descriptor sets KSPIN_FLAG_IMPLEMENT_CLOCK and has a dispatch table expose the
  // driver's clock. Its Clock table may still be null, which callers check.
  if (!(pd->Flags & KSPIN_FLAG_IMPLEMENT_CLOCK) || !pd->Dispatch) return nullptr;
  return pd->Dispatch->Clock;
}

}  // namespace

NTSTATUS ReadPinClock(ClientProcess& process, uint64_t pin_file, int64_t* time, int64_t* system_time) {
  std::shared_ptr<ks::FileBase> pin = ks::FindFile(process, pin_file);
  if (!pin || pin->kind != ks::Kind::kPin) return STATUS_INVALID_HANDLE;
  const KSCLOCK_DISPATCH* clock = PinClockOf(pin.get());
  if (!clock || !clock->CorrelatedTime) return STATUS_NOT_FOUND;
  // The control mutex keeps the pin from closing during the driver's call; a pin already closed is
  // answered without calling the driver.
  std::lock_guard<ClockMutex> lk(static_cast<ks::Pin&>(*pin).control);
  if (static_cast<ks::Pin&>(*pin).closed) return STATUS_DEVICE_NOT_CONNECTED;
  LONGLONG system = 0;
  *time = clock->CorrelatedTime(&static_cast<ks::Pin&>(*pin).ks, &system);
  if (system_time) *system_time = system;
  return STATUS_SUCCESS;
}

NTSTATUS GetPinClockResolution(ClientProcess& process, uint64_t pin_file, int64_t* granularity, int64_t* error) {
  std::shared_ptr<ks::FileBase> pin = ks::FindFile(process, pin_file);
  if (!pin || pin->kind != ks::Kind::kPin) return STATUS_INVALID_HANDLE;
  const KSCLOCK_DISPATCH* clock = PinClockOf(pin.get());
  if (!clock || !clock->Resolution) return STATUS_NOT_FOUND;
  // Zero-initialised, so any field the driver's handler leaves alone reads back as 0.
  KSRESOLUTION r{};
  clock->Resolution(&static_cast<ks::Pin&>(*pin).ks, &r);
  *granularity = r.Granularity;
  *error = r.Error;
  return STATUS_SUCCESS;
}

}  // namespace ryx::kernel
