#include "ryx/media/framework.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "ryx/byteorder.h"
#include "ryx/ksrecords.h"
#include "ryx/media/formats.h"
#include "ryx/streaming_client.h"
#include "ryx/win32.h"

namespace ryx::media {
namespace {

constexpr size_t kHeaderSize = sizeof(KSSTREAM_HEADER);
constexpr size_t kVideoHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
constexpr int kBufferBits = 20;  // a tag is the pin's serial above the buffer's index

// The status behind the last failed call of this thread. The user layer keeps it beside the Win32 error,
// which several statuses share (STATUS_NO_MATCH has one of its own that no table here named); a last
// error the status does not explain was set by the layer itself.
NTSTATUS StatusOfLastError() {
  const DWORD error = GetLastError();
  const NTSTATUS kept = RtlGetLastNtStatus();
  if (!NT_SUCCESS(kept) && RtlNtStatusToDosError(kept) == error) return kept;
  switch (error) {
    case ERROR_MORE_DATA: return STATUS_BUFFER_OVERFLOW;
    case ERROR_INSUFFICIENT_BUFFER: return STATUS_BUFFER_TOO_SMALL;
    case ERROR_NOT_FOUND:
    case ERROR_INVALID_HANDLE: return STATUS_INVALID_HANDLE;
    case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    default: return STATUS_UNSUCCESSFUL;
  }
}

// Completions of every pin of the process, sorted by pin as they come. One thread at a time asks the host;
// the others wait on the clock until theirs is in the table or the asking falls to them, so a pin's
// completion never waits behind another pin's thread asking again.
class Completions {
 public:
  static Completions& Get() {
    static auto* c = new Completions();
    return *c;
  }

  uint64_t NewSerial() {
    std::lock_guard<std::mutex> lk(mu_);
    return ++serial_;
  }

  NTSTATUS Next(uint64_t serial, Time timeout, user::StreamCompletion* out) {
    const Time deadline = Now() + timeout;
    for (;;) {
      if (Take(serial, out)) return STATUS_SUCCESS;
      if (Now() >= deadline) return STATUS_TIMEOUT;
      bool asking = false;
      Clock::Get().Wait({changed_}, deadline, [&] { return Has(serial) || (asking = !asking_.exchange(true)); });
      if (!asking) continue;
      NTSTATUS s = STATUS_SUCCESS;
      const Time now = Now();
      if (!Has(serial) && now < deadline) {
        std::vector<user::StreamCompletion> got;
        s = user::KsWaitForStreams(std::min<Time>(deadline - now, Milliseconds(50)), &got);
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& c : got) queues_[c.tag >> kBufferBits].push_back(std::move(c));
      }
      asking_.store(false);
      Clock::Get().Wake(changed_);
      // A wait the host refused (it is gone, or has no memory for it) ends this one: asking again at once
      // would spin, and on the virtual clock hold time still.
      if (!NT_SUCCESS(s)) return s;
    }
  }

  // Drops what is left of a closed pin.
  void Forget(uint64_t serial) {
    std::lock_guard<std::mutex> lk(mu_);
    queues_.erase(serial);
  }

 private:
  bool Has(uint64_t serial) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = queues_.find(serial);
    return it != queues_.end() && !it->second.empty();
  }

  bool Take(uint64_t serial, user::StreamCompletion* out) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = queues_.find(serial);
    if (it == queues_.end() || it->second.empty()) return false;
    *out = std::move(it->second.front());
    it->second.pop_front();
    return true;
  }

  std::mutex mu_;
  std::atomic<bool> asking_{false};  // a thread asks the host
  WakeId changed_ = NewWakeId();      // the table grew, or the asking thread let go
  uint64_t serial_ = 0;
  std::map<uint64_t, std::deque<user::StreamCompletion>> queues_;
};

std::vector<uint8_t> PinProperty(uint32_t pin) {
  std::vector<uint8_t> rest(8);
  StoreLe32(rest, 0, pin);
  return rest;
}

// A GET whose size is asked first.
NTSTATUS GetSized(HANDLE object, const GUID& set, uint32_t id, const std::vector<uint8_t>& rest,
                  std::vector<uint8_t>* data) {
  uint64_t need = 0;
  data->clear();
  NTSTATUS s = Property(object, set, id, KSPROPERTY_TYPE_GET, rest, data, &need);
  if (s != STATUS_BUFFER_OVERFLOW && s != STATUS_BUFFER_TOO_SMALL) return NT_SUCCESS(s) ? STATUS_UNSUCCESSFUL : s;
  if (need == 0 || need > (1u << 20)) return STATUS_INVALID_BUFFER_SIZE;
  data->assign(need, 0);
  return Property(object, set, id, KSPROPERTY_TYPE_GET, rest, data);
}

// The device-interface class of the boards' control interface, which each board's video capture filter
// registers: its members, in order, are the boards as every program numbers them.
constexpr GUID kBoardInterfaceClass = {0x84963F56, 0x67FC, 0x461C, {0x80, 0x40, 0xCC, 0x89, 0x1B, 0x87, 0x19, 0x5B}};

// The present device interface paths of a class, in the host's order.
std::vector<std::string> InterfacePaths(const GUID& category) {
  std::vector<std::string> out;
  HDEVINFO set = SetupDiGetClassDevsA(&category, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return out;
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data)) break;
    DWORD need = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
    if (need == 0) break;
    std::vector<uint8_t> buffer(need);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr)) break;
    out.emplace_back(detail->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

// The device a path belongs to, as the host names it ("...#board<n>#..."); -1 when it names none.
int DeviceOfPath(const std::string& path) {
  const size_t at = path.find("#board");
  return at == std::string::npos ? -1 : atoi(path.c_str() + at + 6);
}

// The devices of the present boards, in board order: a device the host has but that did not start (or
// serves no control interface) is no board, and leaves no gap in the numbers.
std::vector<int> BoardDevices() {
  std::vector<int> devices;
  for (const std::string& path : InterfacePaths(kBoardInterfaceClass)) {
    const int device = DeviceOfPath(path);
    if (device >= 0 && std::find(devices.begin(), devices.end(), device) == devices.end()) devices.push_back(device);
  }
  return devices;
}

int BoardOfDevice(const std::vector<int>& devices, int device) {
  const auto it = std::find(devices.begin(), devices.end(), device);
  return device < 0 || it == devices.end() ? -1 : static_cast<int>(it - devices.begin());
}

}  // namespace

int BoardOfPath(const std::string& path) { return BoardOfDevice(BoardDevices(), DeviceOfPath(path)); }

std::vector<FilterEntry> EnumerateFilters(const GUID& category) {
  std::vector<FilterEntry> out;
  const std::vector<std::string> paths = InterfacePaths(category);
  if (paths.empty()) return out;
  const std::vector<int> devices = BoardDevices();
  for (const std::string& path : paths) out.push_back(FilterEntry{path, BoardOfDevice(devices, DeviceOfPath(path))});
  std::stable_sort(out.begin(), out.end(), [](const FilterEntry& a, const FilterEntry& b) { return a.board < b.board; });
  return out;
}

NTSTATUS Property(HANDLE object, const GUID& set, uint32_t id, uint32_t flags, const std::vector<uint8_t>& rest,
                  std::vector<uint8_t>* data, uint64_t* returned) {
  std::vector<uint8_t> property(sizeof(KSPROPERTY));
  std::memcpy(property.data(), &set, sizeof set);
  StoreLe32(property, 16, id);
  StoreLe32(property, 20, flags);
  property.insert(property.end(), rest.begin(), rest.end());
  DWORD got = 0;
  BOOL ok = DeviceIoControl(object, IOCTL_KS_PROPERTY, property.data(), static_cast<DWORD>(property.size()),
                            data->empty() ? nullptr : data->data(), static_cast<DWORD>(data->size()), &got, nullptr);
  if (returned) *returned = got;
  if (!ok) return StatusOfLastError();
  if (flags & KSPROPERTY_TYPE_GET) data->resize(std::min<size_t>(got, data->size()));
  return STATUS_SUCCESS;
}

// ---- filters

std::unique_ptr<Filter> Filter::Open(const std::string& path, NTSTATUS* status) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (status) *status = StatusOfLastError();
    return nullptr;
  }
  if (status) *status = STATUS_SUCCESS;
  return std::unique_ptr<Filter>(new Filter(h, path));
}

Filter::~Filter() { CloseHandle(handle_); }

NTSTATUS Filter::Pins(std::vector<PinInfo>* pins) {
  pins->clear();
  std::vector<uint8_t> count(4);
  NTSTATUS s = Property(handle_, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, {}, &count);
  if (!NT_SUCCESS(s)) return s;
  if (count.size() < 4) return STATUS_UNSUCCESSFUL;
  const uint32_t n = LoadLe32(count, 0);
  for (uint32_t id = 0; id < n && id < 64; ++id) {
    PinInfo p;
    p.id = id;
    std::vector<uint8_t> flow(4), category(16), ranges;
    if (NT_SUCCESS(Property(handle_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, PinProperty(id),
                            &flow)) &&
        flow.size() == 4) {
      p.dataflow = LoadLe32(flow, 0);
    }
    if (NT_SUCCESS(Property(handle_, KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, KSPROPERTY_TYPE_GET,
                            PinProperty(id), &category)) &&
        category.size() == 16) {
      std::memcpy(&p.category, category.data(), 16);
    }
    if (NT_SUCCESS(GetSized(handle_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, PinProperty(id), &ranges)) &&
        ranges.size() >= 8) {
      // KSMULTIPLE_ITEM, then the ranges, each on an 8-byte boundary.
      const uint32_t items = LoadLe32(ranges, 4);
      size_t at = 8;
      for (uint32_t k = 0; k < items && at + sizeof(KSDATAFORMAT) <= ranges.size(); ++k) {
        const uint32_t size = LoadLe32(ranges, at);
        if (size < sizeof(KSDATAFORMAT) || at + size > ranges.size()) break;
        p.ranges.emplace_back(ranges.begin() + static_cast<long>(at), ranges.begin() + static_cast<long>(at + size));
        at += (size + 7) & ~size_t{7};
      }
    }
    pins->push_back(std::move(p));
  }
  return STATUS_SUCCESS;
}

NTSTATUS Filter::Intersect(uint32_t pin, const std::vector<uint8_t>& range, std::vector<uint8_t>* format) {
  const std::vector<uint8_t> offered = CallerRange(range);
  std::vector<uint8_t> rest = PinProperty(pin);
  std::vector<uint8_t> item(8);
  StoreLe32(item, 0, static_cast<uint32_t>(8 + offered.size()));
  StoreLe32(item, 4, 1);
  rest.insert(rest.end(), item.begin(), item.end());
  rest.insert(rest.end(), offered.begin(), offered.end());
  // Room for any format; a handler that wants more says how much.
  uint64_t need = 0;
  format->assign(4096, 0);
  NTSTATUS s = Property(handle_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, rest, format, &need);
  if ((s == STATUS_BUFFER_OVERFLOW || s == STATUS_BUFFER_TOO_SMALL) && need > format->size() && need <= (1u << 20)) {
    format->assign(need, 0);
    s = Property(handle_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, rest, format);
  }
  if (!NT_SUCCESS(s)) format->clear();
  return s;
}

// ---- clocks

std::unique_ptr<ReferenceClock> ReferenceClock::Create(int64_t numerator, int64_t denominator, NTSTATUS* status) {
  HANDLE h = nullptr;
  NTSTATUS s = user::KsCreateClock(numerator, denominator, &h);
  if (status) *status = s;
  if (!NT_SUCCESS(s)) return nullptr;
  return std::unique_ptr<ReferenceClock>(new ReferenceClock(h));
}

ReferenceClock::~ReferenceClock() { CloseHandle(handle_); }

NTSTATUS ReferenceClock::SetState(State state) {
  return user::KsSetClockState(handle_, static_cast<uint32_t>(state));
}

NTSTATUS ReferenceClock::Read(int64_t* time, int64_t* system_time) {
  return user::KsReadClock(handle_, time, system_time);
}

// ---- pins

void Pin::FreeDeleter::operator()(uint8_t* p) const { free(p); }

std::unique_ptr<Pin> Pin::Create(Filter& filter, uint32_t pin_id, const std::vector<uint8_t>& format,
                                 NTSTATUS* status) {
  std::vector<PinInfo> pins;
  NTSTATUS s = filter.Pins(&pins);
  bool read = false;
  if (NT_SUCCESS(s)) {
    s = pin_id < pins.size() ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(s)) read = pins[pin_id].dataflow == 2;
  }
  HANDLE h = nullptr;
  if (NT_SUCCESS(s)) {
    // KSPIN_CONNECT of a 64-bit client: no medium or interface beyond the standard ones, pin id at 48.
    std::vector<uint8_t> create(72 + format.size());
    StoreLe32(create, 48, pin_id);
    StoreLe32(create, 64, 1);  // priority class: normal
    std::copy(format.begin(), format.end(), create.begin() + 72);
    s = user::KsCreatePin(filter.Handle(), create, &h);
  }
  if (status) *status = s;
  if (!NT_SUCCESS(s)) return nullptr;
  return std::unique_ptr<Pin>(new Pin(h, Completions::Get().NewSerial(), IsVideoRecord(format), read, format));
}

Pin::~Pin() {
  user::KsSetPinState(handle_, static_cast<uint32_t>(State::kStop));
  // The buffers must outlive every frame the pin holds: collect what comes back before letting go.
  Frame f;
  NTSTATUS s = STATUS_SUCCESS;
  while (in_flight_ > 0 && (s = Next(&f, Milliseconds(500))) == STATUS_SUCCESS) {
  }
  CloseHandle(handle_);
  Completions::Get().Forget(serial_);
  // Never given back: leave the memory to the process rather than to a late write; with the board host gone
  // no write can come.
  if (in_flight_ > 0 && s != STATUS_DEVICE_NOT_CONNECTED) {
    for (auto& b : buffers_) (void)b.release();
  }
}

NTSTATUS Pin::SetState(State state) { return user::KsSetPinState(handle_, static_cast<uint32_t>(state)); }

NTSTATUS Pin::GetState(State* state) {
  uint32_t s = 0;
  NTSTATUS status = user::KsGetPinState(handle_, &s);
  if (NT_SUCCESS(status) && state) *state = static_cast<State>(s);
  return status;
}

NTSTATUS Pin::SetClock(ReferenceClock* clock) { return user::KsSetPinClock(handle_, clock ? clock->Handle() : nullptr); }

NTSTATUS Pin::ReadClock(int64_t* time, int64_t* system_time) { return user::KsReadPinClock(handle_, time, system_time); }

void Pin::AllocateBuffers(size_t count, size_t bytes) {
  buffers_.clear();
  buffer_size_ = bytes;
  for (size_t i = 0; i < count; ++i) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, std::max<size_t>(bytes, 1)) != 0) break;
    std::memset(p, 0, bytes);
    buffers_.emplace_back(static_cast<uint8_t*>(p));
  }
}

NTSTATUS Pin::Submit(size_t buffer, uint32_t used, int64_t time, uint32_t options, int64_t duration) {
  if (buffer >= buffers_.size()) return STATUS_INVALID_PARAMETER;
  if (used > buffer_size_) return STATUS_INVALID_PARAMETER;
  std::vector<uint8_t> h(video_ ? kVideoHeaderSize : kHeaderSize);
  StoreLe32(h, 0, static_cast<uint32_t>(h.size()));
  StoreLe64(h, 8, static_cast<uint64_t>(time));
  StoreLe32(h, 16, 1);
  StoreLe32(h, 20, 1);
  StoreLe64(h, 24, static_cast<uint64_t>(duration));
  StoreLe32(h, 32, static_cast<uint32_t>(buffer_size_));
  StoreLe32(h, 36, read_ ? 0 : used);
  StoreLe64(h, 40, reinterpret_cast<uint64_t>(buffers_[buffer].get()));
  StoreLe32(h, 48, options);
  if (video_) StoreLe32(h, kHeaderSize, sizeof(KS_FRAME_INFO));
  const NTSTATUS s = user::KsSubmitStream(handle_, read_, h, serial_ << kBufferBits | buffer);
  if (s == STATUS_PENDING) ++in_flight_;
  return s;
}

NTSTATUS Pin::Next(Frame* frame, Time timeout) {
  user::StreamCompletion c;
  NTSTATUS s = Completions::Get().Next(serial_, timeout, &c);
  if (!NT_SUCCESS(s) || s == STATUS_TIMEOUT) return s;
  if (in_flight_ > 0) --in_flight_;
  Frame f;
  f.status = c.status;
  f.buffer = c.tag & ((uint64_t{1} << kBufferBits) - 1);
  f.data = f.buffer < buffers_.size() ? buffers_[f.buffer].get() : nullptr;
  const std::vector<uint8_t>& h = c.headers;
  if (h.size() >= kHeaderSize) {
    f.time = static_cast<int64_t>(LoadLe64(h, 8));
    f.duration = static_cast<int64_t>(LoadLe64(h, 24));
    f.extent = LoadLe32(h, 32);
    f.used = std::min<uint32_t>(LoadLe32(h, 36), static_cast<uint32_t>(buffer_size_));
    f.options = LoadLe32(h, 48);
  }
  if (h.size() >= kVideoHeaderSize) {
    f.picture_number = static_cast<int64_t>(LoadLe64(h, kHeaderSize + 8));
    f.drop_count = static_cast<int64_t>(LoadLe64(h, kHeaderSize + 16));
  }
  *frame = f;
  return STATUS_SUCCESS;
}

NTSTATUS Pin::DroppedFrames(int64_t* picture_number, int64_t* drop_count) {
  std::vector<uint8_t> data(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S));
  // The record repeats the property in front of the counts.
  std::memcpy(data.data(), &PROPSETID_VIDCAP_DROPPEDFRAMES, 16);
  StoreLe32(data, 16, KSPROPERTY_DROPPEDFRAMES_CURRENT);
  StoreLe32(data, 20, KSPROPERTY_TYPE_GET);
  NTSTATUS s = Property(handle_, PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT,
                        KSPROPERTY_TYPE_GET, std::vector<uint8_t>(data.begin() + 24, data.end()), &data);
  if (!NT_SUCCESS(s)) return s;
  if (data.size() < 40) return STATUS_UNSUCCESSFUL;
  if (picture_number) *picture_number = static_cast<int64_t>(LoadLe64(data, 24));
  if (drop_count) *drop_count = static_cast<int64_t>(LoadLe64(data, 32));
  return STATUS_SUCCESS;
}

}  // namespace ryx::media
