/*
 * Provides HAL and memory-manager services over the attached boards: kernel mappings of board
 * windows, a delivery thread for each connected interrupt, views of "\Device\PhysicalMemory"
 * mapped into the calling client by upcall, checked copies to and from the caller's memory, and
 * client eventfds that act as kernel events. The test hooks are module state read on each call:
 * mapping faults sit under one mutex, and interrupt failures and delays are atomics.
 * IoConnectInterrupt starts a thread that runs the ISR under the object's recursive mutex, which
 * KeSynchronizeExecution shares. IoDisconnectInterrupt stops and joins that thread before it
 * deletes the object.
 */
#include "nt/hal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "../base/internal.h"
#include "../fault_switch.h"
#include "ryx/clock.h"
#include "ryx/kernel/bus.h"
#include "ryx/kernel/client.h"
#include "ryx/kernel/faults.h"
#include "ryx/kernel/services.h"

using ryx::kernel::CurrentRequest;

namespace {

// Injected mapping faults, all guarded by mu. An io_space_limit of 0 means no limit.
struct MappingFaults {
  std::mutex mu;
  ryx::kernel::detail::FaultSwitch sections;
  uint64_t io_space_limit = 0;
};

MappingFaults& Faults() {
  static auto* f = new MappingFaults();
  return *f;
}

}  // namespace

namespace ryx::kernel {

void FailSectionMappings(uint64_t skip, int64_t count) {
  std::lock_guard<std::mutex> lk(Faults().mu);
  // Set with count 0 turns the switch off, so no section mapping fails.
  Faults().sections.Set(skip, count);
}

void LimitIoSpaceMappings(uint64_t bytes) {
  std::lock_guard<std::mutex> lk(Faults().mu);
  // 0 removes the limit. Any other value makes MmMapIoSpace refuse every request larger than this
  // many bytes.
  Faults().io_space_limit = bytes;
}

void ClearMappingFaults() {
  std::lock_guard<std::mutex> lk(Faults().mu);
  // Resets both faults at once, under the same lock the mapping calls take.
  Faults().sections = {};
  Faults().io_space_limit = 0;
}

}  // namespace ryx::kernel

// ---------------------------------------------------------------------------------------------------
// Device windows in the kernel

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE) {
  ryx::kernel::WindowHit hit;
  // The window is looked up before the injected limit is tested, so a range outside every window
  // gives null whatever the limit is.
  if (NumberOfBytes == 0 || !ryx::kernel::FindWindow(PhysicalAddress.QuadPart, NumberOfBytes, &hit)) return nullptr;
  {
    std::lock_guard<std::mutex> lk(Faults().mu);
    if (Faults().io_space_limit != 0 && NumberOfBytes > Faults().io_space_limit) return nullptr;
  }
  // The result points into the host's existing mapping of the BAR at the window offset. Nothing is
  // allocated, which is why MmUnmapIoSpace has nothing to undo.
  return hit.bus.device->Bar(hit.bar).mapping + hit.offset;
}

void MmUnmapIoSpace(PVOID, SIZE_T) {
  // The host's mappings of its boards live as long as the boards.
}

BOOLEAN IoIs32bitProcess(PIRP) {
  auto* r = CurrentRequest();
  // A request with no client process counts as 64-bit here.
  return r && r->process && r->process->PointerWidth() == 32;
}

// ---------------------------------------------------------------------------------------------------
// Interrupts: one thread per connected interrupt delivers the board's level-sensitive line.

struct KINTERRUPT {
  // The object handed to the driver. lock keeps the ISR and synchronize routines from running at
  // the same time. stop together with stop_id ends the loop: IoDisconnectInterrupt sets stop and
  // wakes stop_id.
  ryx::PciDevice* device;
  PKSERVICE_ROUTINE isr;
  PVOID context;
  KIRQL irql;
  KIRQL sync_irql;
  std::recursive_mutex lock;
  std::atomic<bool> stop{false};
  ryx::WakeId stop_id = ryx::NewWakeId();
  std::thread thread;
};

namespace {

std::atomic<int64_t> g_interrupt_latency{0};
std::atomic<int> g_delayed_interrupts{0};

// The latency of this pass, when the fault switch delays it.
int64_t InterruptLatency() {
  // A negative count delays every pass. A positive count is decremented by compare-exchange until
  // it reaches zero. For example, count 2 delays two passes and the third gets 0.
  const int64_t latency = g_interrupt_latency.load();
  if (latency <= 0) return 0;
  for (int n = g_delayed_interrupts.load(); n != 0;) {
    if (g_delayed_interrupts.compare_exchange_weak(n, n < 0 ? n : n - 1)) return latency;
  }
  return 0;
}
// Set only while an ISR runs, so InterruptServiceTime can find the device being served from inside
// that ISR.
thread_local const ryx::PciDevice* t_serving = nullptr;  // the device whose service routine runs here

void InterruptLoop(PKINTERRUPT obj) {
  ryx::Clock& clock = ryx::Clock::Get();
  const ryx::WakeId line = obj->device->InterruptWakeId();
  bool storm = false;
  for (;;) {
    if (storm) {
      // Nobody claimed a high line: wait for the next rise rather than spin.
      clock.Wait({line, obj->stop_id}, ryx::kForever, [&] { return obj->stop.load(); }, 50);
      storm = false;
    }
    // Blocks until the line is high or a stop is requested. Since the line is level-sensitive, a
    // line still high is served again straight away.
    clock.Wait({line, obj->stop_id}, ryx::kForever, [&] { return obj->stop.load() || obj->device->InterruptLine(); });
    if (const int64_t latency = InterruptLatency(); latency > 0) {
      const ryx::Time until = clock.Now() + latency;
      // The delay wait wakes only for a stop, not for the line, which is checked again after it.
      clock.Wait({obj->stop_id}, until, [&] { return obj->stop.load(); });
    }
    // Checked after the delay as well, so a disconnect that happens during a delay never runs the
    // ISR.
    if (obj->stop) return;
    BOOLEAN claimed;
    // InterruptServicing and InterruptServiced bracket the ISR call, outside the object's lock.
    obj->device->InterruptServicing();
    {
      std::lock_guard<std::recursive_mutex> lk(obj->lock);
      KIRQL old;
      // The ISR runs at the object's IRQL and under its lock. The previous IRQL is restored before
      // the lock is released.
      KeRaiseIrql(obj->irql, &old);
      t_serving = obj->device;
      claimed = obj->isr(obj, obj->context);
      t_serving = nullptr;
      KeLowerIrql(old);
    }
    obj->device->InterruptServiced();
    // An unclaimed line that is still high makes the next pass first wait for a wake before it
    // looks at the line again.
    if (!claimed && obj->device->InterruptLine()) storm = true;
  }
}

std::atomic<int> g_interrupt_connection_failures{0};
std::atomic<size_t> g_connected_interrupts{0};

}  // namespace

namespace ryx::kernel {

// Each later IoConnectInterrupt consumes one of these failures until none is left.
void FailInterruptConnections(int count) { g_interrupt_connection_failures = count; }
void DelayInterrupts(int64_t latency, int count) {
  // A latency of zero or less clears both settings, so no pass is delayed.
  g_interrupt_latency = latency > 0 ? latency : 0;
  g_delayed_interrupts = latency > 0 ? count : 0;
}
size_t ConnectedInterruptCount() { return g_connected_interrupts.load(); }

}  // namespace ryx::kernel

namespace ryx::kernel::detail {

bool InterruptServiceTime(Time* time) {
  // False outside an ISR thread, and also when the device reports kForever.
  if (!t_serving) return false;
  const Time t = t_serving->InterruptServiceTime();
  if (t == kForever) return false;
  *time = t;
  return true;
}

}  // namespace ryx::kernel::detail

NTSTATUS IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine, PVOID ServiceContext,
                            PKSPIN_LOCK, ULONG Vector, KIRQL Irql, KIRQL SynchronizeIrql, KINTERRUPT_MODE,
                            BOOLEAN, KAFFINITY, BOOLEAN) {
  if (!InterruptObject || !ServiceRoutine) return STATUS_INVALID_PARAMETER;
  ryx::PciDevice* device = nullptr;
  for (auto& b : ryx::kernel::Boards()) {
    // The loop does not stop at the first match, so if two boards share a vector the last one in
    // index order wins.
    if (b.vector == Vector) device = b.device;
  }
  if (!device) return STATUS_INVALID_PARAMETER;
  // An injected failure is taken before anything is allocated, so a failed connect leaves no
  // object or thread behind.
  for (int n = g_interrupt_connection_failures.load(); n > 0;) {
    if (g_interrupt_connection_failures.compare_exchange_weak(n, n - 1)) return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* obj = new KINTERRUPT();
  obj->device = device;
  obj->isr = ServiceRoutine;
  obj->context = ServiceContext;
  obj->irql = Irql;
  // The synchronize IRQL is never below the ISR's IRQL.
  obj->sync_irql = SynchronizeIrql > Irql ? SynchronizeIrql : Irql;
  // The device is told it is connected before the delivery thread starts.
  device->InterruptConnected(true);
  obj->thread = ryx::StartThread([obj] { InterruptLoop(obj); });
  ++g_connected_interrupts;
  *InterruptObject = obj;
  return STATUS_SUCCESS;
}

void IoDisconnectInterrupt(PKINTERRUPT InterruptObject) {
  if (!InterruptObject) return;
  // Setting stop and then waking stop_id ends whichever wait the thread is in. The join happens
  // inside an idle scope.
  InterruptObject->stop = true;
  ryx::Clock::Get().Wake(InterruptObject->stop_id);
  {
    ryx::Clock::IdleScope idle;
    InterruptObject->thread.join();
  }
  // The device is told it is disconnected only once the thread has finished, so no ISR can run
  // after this.
  InterruptObject->device->InterruptConnected(false);
  --g_connected_interrupts;
  delete InterruptObject;
}

BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                               PVOID SynchronizeContext) {
  // Takes the ISR's lock, so the routine never overlaps the ISR. Because the lock is recursive, a
  // call from inside the ISR thread does not deadlock.
  std::lock_guard<std::recursive_mutex> lk(Interrupt->lock);
  KIRQL old;
  KeRaiseIrql(Interrupt->sync_irql, &old);
  BOOLEAN r = SynchronizeRoutine(SynchronizeContext);
  KeLowerIrql(old);
  return r;
}

// ---------------------------------------------------------------------------------------------------
// Sections: "\Device\PhysicalMemory" mapped into the calling client through the mapping upcall.

namespace {

OBJECT_TYPE g_section_type{"Section", SECTION_ALL_ACCESS, SECTION_ALL_ACCESS, SECTION_ALL_ACCESS, SECTION_ALL_ACCESS};

bool NameIs(POBJECT_ATTRIBUTES attributes, const char* expected) {
  if (!attributes || !attributes->ObjectName || !attributes->ObjectName->Buffer) return false;
  const UNICODE_STRING* s = attributes->ObjectName;
  // Length is in bytes, so it is halved to get characters. The match is case-insensitive, ASCII
  // only and of exact length, and any character above 127 fails it.
  size_t n = s->Length / sizeof(WCHAR);
  if (n != std::strlen(expected)) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = s->Buffer[i];
    if (c > 127 || std::tolower(static_cast<int>(c)) != std::tolower(static_cast<unsigned char>(expected[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

NTSTATUS ZwOpenSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  if (!SectionHandle) return STATUS_INVALID_PARAMETER;
  if (!NameIs(ObjectAttributes, "\\Device\\PhysicalMemory")) return STATUS_OBJECT_NAME_NOT_FOUND;
  PVOID body;
  // Each open creates a new section object with an 8-byte body. The handle keeps its own
  // reference, and the creation reference is dropped just after.
  NTSTATUS s = ryx::kernel::CreateObject(&g_section_type, 8, nullptr, &body);
  if (!NT_SUCCESS(s)) return s;
  s = ryx::kernel::InsertHandle(body, DesiredAccess, SectionHandle);
  ObDereferenceObject(body);
  return s;
}

NTSTATUS ZwMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress, ULONG_PTR,
                            SIZE_T CommitSize, PLARGE_INTEGER SectionOffset, PSIZE_T ViewSize, SECTION_INHERIT,
                            ULONG, ULONG) {
  PVOID section;
  NTSTATUS s = ObReferenceObjectByHandle(SectionHandle, SECTION_ALL_ACCESS, &g_section_type, KernelMode, &section,
                                         nullptr);
  if (!NT_SUCCESS(s)) return s;
  // The section is referenced only to check the handle and its type, then released at once.
  ObDereferenceObject(section);
  auto* req = CurrentRequest();
  if (ProcessHandle != NtCurrentProcess() || !req || !BaseAddress || !SectionOffset || !ViewSize) {
    return STATUS_INVALID_PARAMETER;
  }
  // A ViewSize of zero falls back to CommitSize.
  SIZE_T length = *ViewSize ? *ViewSize : CommitSize;
  // The system rounds the offset down to its granularity (a page here) and grows the view to match.
  uint64_t physical = SectionOffset->QuadPart & ~0xFFFull;
  // For example, an offset of 0x1234 with length 0x100 gives physical 0x1000 and length 0x334.
  length += SectionOffset->QuadPart - physical;
  ryx::kernel::WindowHit hit;
  if (length == 0 || !ryx::kernel::FindWindow(physical, length, &hit)) return STATUS_CONFLICTING_ADDRESSES;
  {
    std::lock_guard<std::mutex> lk(Faults().mu);
    // The switch counts only mappings that found a window, so skip is measured in those.
    if (Faults().sections.Hit()) return STATUS_INSUFFICIENT_RESOURCES;
  }
  const ryx::PciDevice::Window window = hit.bus.device->Bar(hit.bar);
  ryx::wire::Writer w;
  // The message names the board by uid. It also says whether the window holds registers and which
  // memory object backs it, and gives the object offset and length of the view.
  w.U64(hit.bus.uid)
      .U32(window.registers ? 1 : 0)
      .U32(static_cast<uint32_t>(window.memory_object))
      .U64(window.object_offset + hit.offset)
      .U64(length);
  std::vector<int> objects = hit.bus.device->MemoryObjects();
  if (window.registers) {
    // The client's stores reach the board through its own port, never through the view.
    const int port = req->process ? hit.bus.device->ClientPort(req->process->Pid()) : -1;
    // Without a port for this client the view is not mapped at all.
    if (port < 0) return STATUS_INSUFFICIENT_RESOURCES;
    objects.push_back(port);
  }
  auto r = req->upcall(ryx::wire::Upcall::kMapView, w.Data(), objects);
  // Any descriptors that come back are closed, and only the status and body are used.
  for (int fd : r.fds) close(fd);
  if (!NT_SUCCESS(r.status)) return r.status;
  ryx::wire::Reader rd(r.body);
  uint64_t address = rd.U64();
  if (!rd.Ok()) return STATUS_INTERNAL_ERROR;
  *BaseAddress = reinterpret_cast<PVOID>(address);
  *ViewSize = length;
  // On success the caller gets the rounded-down offset back, with ViewSize set to the grown
  // length.
  SectionOffset->QuadPart = static_cast<LONGLONG>(physical);
  return STATUS_SUCCESS;
}

NTSTATUS ZwUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress) {
  auto* req = CurrentRequest();
  if (ProcessHandle != NtCurrentProcess() || !req) return STATUS_INVALID_PARAMETER;
  ryx::wire::Writer w;
  w.U64(reinterpret_cast<uint64_t>(BaseAddress));
  // No check is made here; the client's answer status is returned as it is.
  auto r = req->upcall(ryx::wire::Upcall::kUnmapView, w.Data(), {});
  for (int fd : r.fds) close(fd);
  return r.status;
}

// ---------------------------------------------------------------------------------------------------
// The caller's memory

namespace {

NTSTATUS CheckUserRange(ULONG_PTR address, SIZE_T length, const ryx::kernel::RequestContext* req) {
  if (!req || !req->process) return STATUS_ACCESS_VIOLATION;
  uint64_t limit = req->process->PointerWidth() == 32 ? 0x100000000ull : 0x800000000000ull;
  // The range is rejected when it starts at 0 or at the limit or above, or when it runs past the
  // limit. The test uses limit - address, so it cannot overflow, and a range may end exactly at
  // the limit.
  if (address == 0 || address >= limit || length > limit - address) return STATUS_ACCESS_VIOLATION;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ProbeAndReadUser(ULONG_PTR UserAddress, PVOID Buffer, SIZE_T Length) {
  auto* req = CurrentRequest();
  NTSTATUS s = CheckUserRange(UserAddress, Length, req);
  if (!NT_SUCCESS(s)) return s;
  return req->process->ReadMemory(UserAddress, Buffer, Length) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS ProbeAndWriteUser(ULONG_PTR UserAddress, const void* Buffer, SIZE_T Length) {
  auto* req = CurrentRequest();
  NTSTATUS s = CheckUserRange(UserAddress, Length, req);
  if (!NT_SUCCESS(s)) return s;
  return req->process->WriteMemory(UserAddress, Buffer, Length) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

// ---------------------------------------------------------------------------------------------------
// A client's event referenced by handle: a kernel event whose KeSetEvent signals the client's eventfd.

namespace ryx::kernel {
namespace {

// The body of an event object that stands for a client's event. fd is owned and is closed by
// DeleteClientEvent, and deleting charge returns the event to the client's quota.
struct ClientEvent {
  KEVENT event;
  int fd;
  WakeId wake;
  QuotaCharge* charge;  // against the client's bound of events, until the object goes
};

// No DPC thread may ever block in a client's eventfd. The client shares the file description: it may
// clear O_NONBLOCK again between our fcntl and the write, with its count at the limit. So the flag is set
// before each write and, for the rare case, a timer of this thread interrupts a write that waits
// (its signal is unblocked only around the write). EAGAIN or EINTR: the count is at its limit, which
// is signalled anyway.
constexpr long kSignalIoLimitNs = 2'000'000;

// The signal that the per-thread timer sends to break off an eventfd access that waits.
int WriteSignal() { return SIGRTMIN + 7; }

// The handler does nothing. Having it installed means a delivered signal only interrupts the call,
// instead of taking the default action.
void NoteSignal(int) {}

struct SignalTimer {
  bool ok = false;
  timer_t timer{};
  sigset_t mask{};
  SignalTimer() {
    static std::once_flag once;
    // The handler is installed once per process. Each thread then blocks the signal and makes a
    // timer aimed at its own thread id, and ok stays false if timer_create fails.
    std::call_once(once, [] {
      struct sigaction sa{};
      sa.sa_handler = NoteSignal;  // no SA_RESTART: the write returns EINTR
      sigemptyset(&sa.sa_mask);
      sigaction(WriteSignal(), &sa, nullptr);
    });
    sigemptyset(&mask);
    sigaddset(&mask, WriteSignal());
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = WriteSignal();
    ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    ok = timer_create(CLOCK_MONOTONIC, &ev, &timer) == 0;
  }
  ~SignalTimer() {
    if (ok) timer_delete(timer);
  }
};

// Runs io (one read or write of fd) so that it cannot hold the calling thread.
template <class Io>
void WithoutBlocking(int fd, Io io) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return;
  // The flag is set again before each access, because the client may have cleared it on the shared
  // file description. If fcntl fails, the access is skipped.
  if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Made on the first call in each thread, so each thread has its own timer and mask.
  thread_local SignalTimer t;
  if (!t.ok) return;  // no way to bound the call: rather leave the event as it is
  itimerspec arm{};
  // The timer is one-shot and armed for 2 ms, and the signal is unblocked only while io runs.
  arm.it_value.tv_nsec = kSignalIoLimitNs;
  pthread_sigmask(SIG_UNBLOCK, &t.mask, nullptr);
  timer_settime(t.timer, 0, &arm, nullptr);
  io();
  const itimerspec off{};
  timer_settime(t.timer, 0, &off, nullptr);
  pthread_sigmask(SIG_BLOCK, &t.mask, nullptr);
}

void ClientEventSignalled(PVOID object, PVOID) {
  auto* e = static_cast<ClientEvent*>(object);
  const uint64_t one = 1;
  // The result of the write is ignored: EAGAIN or EINTR means the count is at its limit, which
  // already reads as signalled. The wake id is woken whatever happens.
  WithoutBlocking(e->fd, [&] { (void)!write(e->fd, &one, sizeof(one)); });
  Clock::Get().Wake(e->wake);
}

void ClientEventReset(PVOID object, PVOID) {
  auto* e = static_cast<ClientEvent*>(object);
  uint64_t v;
  WithoutBlocking(e->fd, [&] { (void)!read(e->fd, &v, sizeof(v)); });  // an eventfd's read takes the whole count
}

const KDISPATCHER_HOOKS kClientEventHooks = {ClientEventSignalled, ClientEventReset};

// An event object is an eventfd and nothing else: a pipe, socket or file could block or be slow to write.
bool IsEventFd(int fd) {
  char path[64];
  char target[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // The link target is capped at 63 bytes and then terminated. An eventfd target is shorter than
  // that.
  const ssize_t n = readlink(path, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = 0;
  return strcmp(target, "anon_inode:[eventfd]") == 0;
}

void DeleteClientEvent(PVOID body) {
  auto* e = static_cast<ClientEvent*>(body);
  if (e->fd >= 0) close(e->fd);
  // Deleting the charge gives the event back to the client's quota.
  delete e->charge;
}

NTSTATUS ResolveUserHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type, PVOID* object) {
  auto* req = CurrentRequest();
  if (!req || !req->process) return STATUS_INVALID_HANDLE;
  // Each event holds a descriptor of the host's: a process has a bound of them, however it enables them.
  QuotaCharge charge = req->process->Charge(ProcessQuota::kEvents, kMaxEventsPerProcess);
  if (!charge) return STATUS_INSUFFICIENT_RESOURCES;
  wire::Writer w;
  w.U64(reinterpret_cast<uint64_t>(handle));
  auto r = req->upcall(wire::Upcall::kReferenceHandle, w.Data(), {});
  if (!NT_SUCCESS(r.status)) {
    for (int fd : r.fds) close(fd);
    return r.status;
  }
  wire::Reader rd(r.body);
  uint32_t manual = rd.U32();
  WakeId wake = rd.U64();
  // The answer must carry exactly one descriptor, and every received descriptor is closed on each
  // failure path.
  if (!rd.Ok() || r.fds.size() != 1) {
    for (int fd : r.fds) close(fd);
    return STATUS_INVALID_HANDLE;
  }
  if (!IsEventFd(r.fds[0])) {
    DbgPrint("ObReferenceObjectByHandle: handle 0x%llX of process %d is not an event\n",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)),
             static_cast<int>(req->process ? req->process->Pid() : 0));
    close(r.fds[0]);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  // A null type accepts the event, and any other type than the event type is refused.
  if (type && type != *ExEventObjectType) {
    close(r.fds[0]);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  const int flags = fcntl(r.fds[0], F_GETFL);
  // O_NONBLOCK is set once here, and WithoutBlocking sets it again before each access.
  if (flags < 0 || fcntl(r.fds[0], F_SETFL, flags | O_NONBLOCK) != 0) {
    close(r.fds[0]);
    return STATUS_INVALID_HANDLE;
  }
  PVOID body;
  NTSTATUS s = CreateObject(*ExEventObjectType, sizeof(ClientEvent), DeleteClientEvent, &body);
  if (!NT_SUCCESS(s)) {
    close(r.fds[0]);
    return s;
  }
  auto* e = static_cast<ClientEvent*>(body);
  // A manual flag gives a notification event, otherwise a synchronization event. Either way it
  // starts not signalled.
  KeInitializeEvent(&e->event, manual ? NotificationEvent : SynchronizationEvent, FALSE);
  e->fd = r.fds[0];
  e->wake = wake;
  // The charge moves to the heap with the object and stays held until DeleteClientEvent.
  e->charge = new QuotaCharge(std::move(charge));
  // Routes the event's signal and reset to the eventfd write and read above.
  SetDispatcherHooks(body, &kClientEventHooks, nullptr);
  *object = body;
  return STATUS_SUCCESS;
}

struct InstallResolver {
  // Installs the resolver during static initialization, before any request is served.
  InstallResolver() { SetUserHandleResolver(ResolveUserHandle); }
} g_install_resolver;

}  // namespace
}  // namespace ryx::kernel
