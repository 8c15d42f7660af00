// Internals of the streaming class layer: devices, and the file objects of a client process (filter
// instances, pins, reference clocks), with the pins' stream queues and the event lists.
#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nt/ks.h"
#include "ryx/clock.h"
#include "ryx/kernel/bus.h"
#include "ryx/kernel/client.h"
#include "ryx/kernel/streaming.h"

namespace ryx::kernel::ks {

// An object bag: items freed in the reverse order of their adding.
struct Bag {
  std::mutex mu;
  std::vector<std::pair<PVOID, PFNKSFREE>> items;
  void FreeAll();
  bool Holds(PVOID item);
};

struct Filter;

struct Device {
  BusBoard bus;
  KSDEVICE ks{};
  DEVICE_OBJECT fdo{};
  DEVICE_OBJECT pdo{};
  Bag bag;
  bool added = false;
  std::vector<std::string> interfaces;  // registered while started
  // The device mutex (KsAcquireDevice) guards the filter list; the factories are fixed at AddDevice.
  ClockMutex mutex;
  std::vector<KSFILTERFACTORY> factories;  // one per filter descriptor
  std::list<Filter*> filters;              // open filters, by creation (each knows its place: closing costs no walk)
};

enum class Kind { kFilter, kPin, kClock };

struct FileBase {
  explicit FileBase(Kind k) : kind(k) { file.FsContext = this; }
  virtual ~FileBase() = default;
  FileBase(const FileBase&) = delete;
  FileBase& operator=(const FileBase&) = delete;
  const Kind kind;
  FILE_OBJECT file{};
  pid_t owner = 0;
  uint64_t id = 0;
  QuotaCharge charge;  // against the owner's bound of file objects, until the object is freed
};

// Enabled events of a filter or pin.
struct EventList {
  std::mutex mu;
  LIST_ENTRY head;
  EventList() { InitializeListHead(&head); }
};

struct Pin;

struct Filter final : FileBase {
  Filter() : FileBase(Kind::kFilter) {}
  KSFILTER ks{};
  Bag bag;
  Device* device = nullptr;  // null once the device is gone
  // Its place in the device's list, while `listed` (both under the device mutex).
  std::list<Filter*>::iterator place;
  bool listed = false;
  KSFILTERFACTORY* factory = nullptr;
  EventList events;
  std::mutex pins_mu;
  std::vector<Pin*> pins;  // open pins, by creation
};

// The stream-time clock a client gives its pins: runs in RUN, holds in ACQUIRE and PAUSE, is 0 in STOP.
class ReferenceClock final : public IKsReferenceClock {
 public:
  ReferenceClock(int64_t numerator, int64_t denominator) : num_(numerator), den_(denominator) {}
  ULONG AddRef() override;
  ULONG Release() override;
  LONGLONG GetTime() override;
  LONGLONG GetPhysicalTime() override;
  LONGLONG GetCorrelatedTime(PLONGLONG SystemTime) override;
  LONGLONG GetCorrelatedPhysicalTime(PLONGLONG SystemTime) override;
  NTSTATUS GetResolution(KSRESOLUTION* Resolution) override;
  NTSTATUS GetState(PKSSTATE State) override;
  void SetState(KSSTATE state);

 private:
  LONGLONG StreamTime(LONGLONG system);
  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  const int64_t num_;
  const int64_t den_;
  KSSTATE state_ = KSSTATE_STOP;
  LONGLONG base_ = 0;      // stream time when it last started running (or where it holds)
  LONGLONG started_ = 0;   // system time of that start
};

struct ClockFile final : FileBase {
  ClockFile() : FileBase(Kind::kClock) {}
  ~ClockFile() override {
    if (clock) clock->Release();
  }
  ReferenceClock* clock = nullptr;
};

// ---- the stream queue

struct StreamRequest;

struct Frame {
  StreamRequest* request = nullptr;
  KSSTREAM_HEADER* header = nullptr;  // the layer's copy, header->Size bytes
  uint64_t* storage = nullptr;
  PMDL mdl = nullptr;  // the client's buffer, locked
  int refs = 0;        // stream pointers on it
  bool cancelled = false;
  bool completed = false;
};

struct StreamRequest {
  StreamDone done;
  std::vector<Frame*> frames;
  size_t remaining = 0;
  // Room for the headers as they go back, made when the request is queued: a request whose last frame
  // the driver lets go of (under its own locks) finishes without taking memory.
  StreamCompletion completion;
  StreamRequest* next_finished = nullptr;  // a flush's list of finished requests
};

// Standard layout, so that the KSSTREAM_POINTER the driver holds leads back to it.
struct StreamPointer {
  KSSTREAM_POINTER ks;
  Pin* pin;
  Frame* frame;
  bool locked;
  bool leading;
  uint64_t* context;
};

struct Pin final : FileBase {
  Pin() : FileBase(Kind::kPin) {}
  KSPIN ks{};
  Bag bag;
  std::shared_ptr<Filter> filter;
  EventList events;
  ClockMutex control;  // state and format changes, close
  bool closed = false;  // under control

  // Processing: one Process at a time; a request while one runs (or while a state change holds the pin)
  // is remembered and served afterwards.
  std::atomic<int> processing{0};
  std::atomic<bool> again{false};
  WakeId processing_wake = NewWakeId();
  KDPC dpc{};

  // The queue, under queue_mu (never held across a call into the driver).
  std::mutex queue_mu;
  std::deque<Frame*> waiting;  // frames the leading edge has not reached yet
  size_t live_frames = 0;      // queued and not completed
  std::vector<StreamPointer*> clones;
  StreamPointer leading{};
  bool accepting = true;  // false from the start of a close

  ReferenceClock* clock = nullptr;   // the master clock, referenced
  uint64_t* format_storage = nullptr;
  const KSDATARANGE* range = nullptr;  // the range the format matched
};

// Live filters and pins by their class-layer object (KSFILTER* / KSPIN*).
FileBase* ObjectOf(const void* ks_object);
Pin* PinOf(const void* ks_pin);
void RegisterObject(const void* ks_object, FileBase* owner);
void UnregisterObject(const void* ks_object);

// The file table: a process's file object by id, and a new entry (its id).
std::shared_ptr<FileBase> FindFile(ClientProcess& process, uint64_t file_id);
uint64_t AddFile(ClientProcess& process, const std::shared_ptr<FileBase>& file);

// The object behind a request's file object.
FileBase* FileOf(PIRP irp);

// Pins (ks_pin.cpp).
NTSTATUS OpenPin(const std::shared_ptr<Filter>& filter, ClientProcess& process, const std::vector<uint8_t>& create,
                 std::shared_ptr<Pin>* pin);
void ClosePin(Pin& pin);
NTSTATUS ChangeState(Pin& pin, KSSTATE target);
// The connection properties the layer serves itself (state, data format, allocator framing); *served
// false for the others, which the pin's own table serves.
NTSTATUS ServePinConnection(Pin& pin, ULONG id, bool get, std::vector<uint8_t>* out, uint64_t* information,
                            bool* served);
NTSTATUS ResetPinState(Pin& pin, ULONG reset);
NTSTATUS AttachClock(Pin& pin, ReferenceClock* clock);
// Process now on this thread (or later from a DPC), unless one is running or the pin is held.
void AttemptProcessing(Pin& pin, bool asynchronous);

// Pin factories of a filter (ks_pin.cpp).
NTSTATUS ServePinFactory(Filter& filter, PIRP irp, ULONG id, std::vector<uint8_t>& property, std::vector<uint8_t>* out,
                         uint64_t* information);

// The queue (ks_stream.cpp).
NTSTATUS QueueStream(Pin& pin, bool read, const std::vector<uint8_t>& headers, StreamDone done);
// Completes every frame the driver does not hold (cancelled); with `all`, also deletes what clones the
// driver left behind.
void FlushQueue(Pin& pin, bool all);

// Events (ks_event.cpp).
EventList* EventsOf(FileBase& object);
NTSTATUS EnableEvent(FileBase& object, PIRP irp, const std::vector<uint8_t>& event, const std::vector<uint8_t>& data);
NTSTATUS DisableEvent(FileBase& object, const std::vector<uint8_t>& data);
void DisableFileEvents(FileBase& object);

// Helpers.
bool GuidFits(const GUID& range, const GUID& format);  // equal, or the range's is the wildcard
uint64_t* CopyAligned(const void* data, size_t size);  // 8-byte aligned copy (delete[])
IRP MakeIrp(FileBase* file, UCHAR major);

}  // namespace ryx::kernel::ks
