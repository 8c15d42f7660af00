#include <atomic>

#include "windriver/driver_log.h"

namespace {

enum class RingState { kNone, kAllocated, kFailed };

// Driver-wide log state. The producers change the pointers under the ring lock; the writer thread reads
// them without it and only moves `read`.
struct LogState {
  LogState() { KeInitializeMutex(&level_mutex, 0); }

  std::atomic<ULONG> level{0};
  KMUTEX level_mutex{};  // one level change at a time
  KSPIN_LOCK lock = 0;
  KEVENT data_pending{};
  KEVENT stop{};
  RingState state = RingState::kNone;
  PUCHAR ring = nullptr;
  std::atomic<size_t> write{0};
  std::atomic<size_t> read{0};
  std::atomic<size_t> wrap{kLogRingSize};
  PKTHREAD writer = nullptr;  // referenced while it runs
  std::atomic<ULONG> writers_started{0};
  std::atomic<size_t> file_limit{0};  // tests: 0 is kLogFileLimit
};

LogState& Log() {
  static LogState* state = new LogState();
  return *state;
}

size_t Pending(size_t write, size_t read, size_t wrap) {
  return write >= read ? write - read : wrap - read + write;
}

size_t PendingNow(LogState& s) {
  // write first: a wrap stores the mark before it moves write back.
  size_t write = s.write.load();
  size_t read = s.read.load();
  return Pending(write, read, s.wrap.load());
}

// The log file as the writer holds it: its handle (none after a cut-over that could not open a fresh file:
// runs are dropped then) and what it holds.
struct LogFile {
  HANDLE handle = nullptr;
  size_t size = 0;
  size_t limit = kLogFileLimit;
};

// A fresh, empty log file (DELETE access: it is renamed when full).
NTSTATUS OpenLogFile(HANDLE* file) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, kLogFileName);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb;
  return ZwCreateFile(file, GENERIC_WRITE | DELETE, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OVERWRITE_IF,
                      FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

// The full file becomes the older one (replacing the one before) and a fresh file takes its place. Should the
// rename fail, the fresh file replaces the full one: the bound holds either way.
void CutOver(LogFile& f) {
  constexpr ULONG kNameBytes = sizeof(kLogOlderFileName) - sizeof(char16_t);
  alignas(FILE_RENAME_INFORMATION) UCHAR buffer[sizeof(FILE_RENAME_INFORMATION) + kNameBytes] = {};
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer);
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = kNameBytes;
  memcpy(rename->FileName, kLogOlderFileName, kNameBytes);
  IO_STATUS_BLOCK iosb;
  ZwSetInformationFile(f.handle, &iosb, rename, sizeof(buffer), FileRenameInformation);
  ZwClose(f.handle);
  f.size = 0;
  if (!NT_SUCCESS(OpenLogFile(&f.handle))) f.handle = nullptr;
}

// Copies one run of the ring to the end of the file and moves read past it.
void WriteRun(LogState& s, LogFile& f) {
  size_t write = s.write.load();
  size_t read = s.read.load();
  size_t end = write >= read ? write : s.wrap.load();
  if (end > read) {
    const size_t length = end - read;
    if (f.handle && f.size != 0 && f.size + length > f.limit) CutOver(f);
    if (f.handle) {
      IO_STATUS_BLOCK iosb;
      LARGE_INTEGER at;
      at.u.HighPart = -1;
      at.u.LowPart = FILE_WRITE_TO_END_OF_FILE;
      // A failed write loses the run; the log goes on.
      if (NT_SUCCESS(ZwWriteFile(f.handle, nullptr, nullptr, nullptr, &iosb, s.ring + read, static_cast<ULONG>(length),
                                 &at, nullptr)))
        f.size += iosb.Information;
    }
  }
  s.read.store(write >= read ? write : 0);
}

void LogWriterThread(PVOID) {
  LogState& s = Log();
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);

  LogFile file;
  if (const size_t limit = s.file_limit.load()) file.limit = limit;
  NTSTATUS status = OpenLogFile(&file.handle);
  // Without a file the level stays as set; messages pile up and are dropped once the ring is full.
  if (!NT_SUCCESS(status)) PsTerminateSystemThread(status);

  PVOID events[2] = {&s.data_pending, &s.stop};
  bool stopping = false;
  for (;;) {
    KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (s.level.load() == 0) stopping = true;
    for (;;) {
      size_t pending = PendingNow(s);
      if (pending >= kLogBatchSize || (stopping && pending != 0)) {
        WriteRun(s, file);
      } else {
        break;
      }
    }
    if (stopping) break;
  }
  if (file.handle) ZwClose(file.handle);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

bool SetLevelLocked(LogState& s, ULONG level) {
  // Tests that never run DriverEntry get their ring on first use.
  if (s.state == RingState::kNone) AllocateLogRing();
  if (s.state != RingState::kAllocated) return false;
  const ULONG old = s.level.load();
  if (level == old) return true;

  if (level == 0) {
    s.level.store(0);
    KeSetEvent(&s.stop, 0, FALSE);
    if (s.writer) {
      NTSTATUS status = KeWaitForSingleObject(s.writer, Executive, KernelMode, FALSE, nullptr);
      if (status != STATUS_SUCCESS) {
        s.level.store(old);
        return false;
      }
      ObDereferenceObject(s.writer);
      s.writer = nullptr;
    }
    return true;
  }

  if (old == 0) {
    KIRQL irql;
    KeAcquireSpinLock(&s.lock, &irql);
    s.write.store(0);
    s.read.store(0);
    s.wrap.store(kLogRingSize);
    KeReleaseSpinLock(&s.lock, irql);
    KeClearEvent(&s.data_pending);
    KeClearEvent(&s.stop);
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, LogWriterThread,
                                         nullptr))) {
      return false;
    }
    PVOID thread = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) return false;
    s.writer = static_cast<PKTHREAD>(thread);
    s.writers_started.fetch_add(1);
  }
  s.level.store(level);
  return true;
}

}  // namespace

ULONG GetLogLevel() { return Log().level.load(); }

bool DriverLogEnabled(ULONG level) { return level != 0 && Log().level.load(std::memory_order_relaxed) >= level; }

bool SetLogLevel(ULONG level) {
  LogState& s = Log();
  KeWaitForSingleObject(&s.level_mutex, Executive, KernelMode, FALSE, nullptr);
  bool ok = SetLevelLocked(s, level);
  KeReleaseMutex(&s.level_mutex, FALSE);
  return ok;
}

void LogPrint(const char* prefix, const char* format, va_list args) {
  LogState& s = Log();
  if (s.level.load() == 0 || !s.ring) return;
  const size_t n = strlen(prefix);
  if (n + 1 >= kLogMessageLimit) return;

  char text[kLogMessageLimit + 1];
  memcpy(text, prefix, n);
  const size_t limit = kLogMessageLimit - n;
  int formatted = _vsnprintf(text + n, limit, format, args);
  const size_t length = n + (formatted < 0 ? limit : static_cast<size_t>(formatted));
  text[length] = '\0';

  bool stored = false;
  size_t pending = 0;
  KIRQL irql;
  KeAcquireSpinLock(&s.lock, &irql);
  size_t write = s.write.load();
  const size_t read = s.read.load();
  bool room = true;
  if (write >= read && kLogRingSize - write <= kLogMessageLimit) {
    if (read == 0) {
      room = false;
    } else {
      s.wrap.store(write);
      write = 0;
      s.write.store(0);
    }
  }
  if (room && write < read && read - write <= kLogMessageLimit + 1) room = false;
  if (room) {
    memcpy(s.ring + write, text, length);
    write += length;
    s.write.store(write);
    pending = Pending(write, read, s.wrap.load());
    stored = true;
  }
  KeReleaseSpinLock(&s.lock, irql);

  if (pending >= kLogBatchSize) KeSetEvent(&s.data_pending, 0, FALSE);
  if (stored) DbgPrint("%s", text);
}

void DeviceLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogPrint(kLogPrefixDevice, format, args);
  va_end(args);
}

void DmaLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogPrint(kLogPrefixDma, format, args);
  va_end(args);
}

void TraceLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogPrint(kLogPrefixTrace, format, args);
  va_end(args);
}

void DriverLog(ULONG level, const char* prefix, const char* format, ...) {
  if (!DriverLogEnabled(level)) return;
  va_list args;
  va_start(args, format);
  LogPrint(prefix, format, args);
  va_end(args);
}

NTSTATUS AllocateLogRing() {
  LogState& s = Log();
  if (s.state == RingState::kAllocated) return STATUS_SUCCESS;
  KeInitializeSpinLock(&s.lock);
  KeInitializeEvent(&s.data_pending, SynchronizationEvent, FALSE);
  KeInitializeEvent(&s.stop, NotificationEvent, FALSE);
  s.ring = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kLogRingSize, kLogRingTag));
  s.state = s.ring ? RingState::kAllocated : RingState::kFailed;
  return s.ring ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void StopLogWriter() { SetLogLevel(0); }

void FreeLogRing() {
  LogState& s = Log();
  if (s.state == RingState::kAllocated) {
    SetLogLevel(0);
    ExFreePoolWithTag(s.ring, kLogRingTag);
    s.ring = nullptr;
  }
  // The next driver load allocates again.
  s.state = RingState::kNone;
}

LogRingPointers GetLogRingPointers() {
  LogState& s = Log();
  size_t write = s.write.load(), read = s.read.load(), wrap = s.wrap.load();
  return {write, read, wrap, Pending(write, read, wrap)};
}

ULONG LogWriterThreadsStarted() { return Log().writers_started.load(); }

void SetLogFileLimit(size_t bytes) { Log().file_limit.store(bytes); }
