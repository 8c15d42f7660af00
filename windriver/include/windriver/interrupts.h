// Interrupt core: the interrupt sources and their control bits, the ISR, the DPC, and the user
// interrupt control of properties 3, 4 and 11 (enable, subscribe, count query).
#pragma once

#include "windriver/device.h"

// ISR flag of each source (the DPC's work list).
inline constexpr ULONG kIsrFlagOutputVertical = 0x1;
inline constexpr ULONG kIsrFlagInput1Vertical = 0x2;
inline constexpr ULONG kIsrFlagInput2Vertical = 0x4;
inline constexpr ULONG kIsrFlagAudio = 0x8;
inline constexpr ULONG kIsrFlagStatusBit27 = 0x10;
inline constexpr ULONG kIsrFlagStatusBit26 = 0x20;
inline constexpr ULONG kIsrFlagStatusBit24 = 0x40;
inline constexpr ULONG kIsrFlagStatusBit15 = 0x80;
inline constexpr ULONG IsrFlagOfEngine(ULONG engine) { return 0x8000000u << (engine - 1); }

// (set, keep) pairs of one interrupt control update.
struct InterruptControlUpdate {
  ULONG set;
  ULONG keep;
};

void EnableInterruptType(COrx2Device* device, ULONG type);
void DisableInterruptType(COrx2Device* device, ULONG type);
void DisableAllInterrupts(COrx2Device* device);
void EnableEngineInterrupt(COrx2Device* device, ULONG engine);

BOOLEAN InterruptService(PKINTERRUPT Interrupt, PVOID ServiceContext);
void OnDPC(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);

// Property 3: enable (GET) or disable (SET). Type 1 with enable stores RegVidIntControl in *value.
NTSTATUS ConfigureInterruptType(COrx2Device* device, bool enable, ULONG type, ULONG* value);

// Subscriptions. `owner` identifies the client process (0 outside a client request).
NTSTATUS SubscribeEvent(COrx2Device* device, ULONGLONG handle, ULONG type, ULONG* count_word, LONGLONG owner);
NTSTATUS UnsubscribeEvent(COrx2Device* device, ULONGLONG handle, ULONG type, LONGLONG owner);
// Releases every subscription (a new start empties the tables).
void ClearSubscriptions(COrx2Device* device);
// Devices whose subscriptions a process's end releases: tracked from creation to destruction.
void TrackSubscriptions(COrx2Device* device, bool track);
// Process notify routine (registered by DriverEntry): the subscriptions of a process that ended go.
void ReleaseEndedProcessSubscriptions(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create);
size_t SubscriptionCount(COrx2Device* device, ULONG type);
// Signals every event subscribed to the type.
void SignalEvents(COrx2Device* device, ULONG type);

// Runs the routine with the interrupt service routine excluded: inside KeSynchronizeExecution with the
// board's interrupt; while none is connected (before a start connects it, after a stop disconnects it)
// under the device's synchronize lock instead, which keeps out other threads doing the same. The routine
// may not synchronise again (the lock is a spin lock) nor take a spin lock that is taken around this.
BOOLEAN Synchronized(COrx2Device* device, PKSYNCHRONIZE_ROUTINE routine, PVOID context);

// The same for f().
template <class F>
void Synchronized(COrx2Device* device, F& f) {
  Synchronized(
      device,
      [](PVOID context) -> BOOLEAN {
        (*static_cast<F*>(context))();
        return TRUE;
      },
      &f);
}

// The client process of the request being served (0 outside a request).
LONGLONG CurrentClientProcess();
