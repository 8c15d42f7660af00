// Test fixture: a device object over a register window in plain memory that records every access,
// client request contexts, and client events with a handle table of their own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "devlib/RyxCustomProps.h"
#include "ryx/kernel/client.h"
#include "ryx/kernel/faults.h"
#include "ryx/kernel/services.h"
#include "ryx/mmio.h"
#include "windriver/device.h"
#include "windriver/property_server.h"

class RecordingRegisters : public ryx::MmioHandler {
 public:
  struct Access {
    bool write;
    ULONG reg;
    ULONG value;
  };

  RecordingRegisters();
  ~RecordingRegisters() override;
  RecordingRegisters(const RecordingRegisters&) = delete;
  RecordingRegisters& operator=(const RecordingRegisters&) = delete;

  volatile ULONG* Base() { return words_.data(); }
  ULONG& operator[](ULONG reg) { return words_[reg]; }
  size_t Reads(ULONG reg) const;
  size_t Writes(ULONG reg) const;
  std::vector<ULONG> WrittenValues(ULONG reg) const;
  size_t Accesses() const { return log_.size(); }
  void ClearLog() { log_.clear(); }

  uint32_t MmioRead32(size_t offset) override;
  void MmioWrite32(size_t offset, uint32_t value) override;

 private:
  std::vector<ULONG> words_;
  std::vector<Access> log_;
};

// A client process for the requests of a test: its pid, pointer width and the upcalls the kernel layer
// sends it (map and unmap answered by the test).
class ClientScope {
 public:
  ClientScope(pid_t pid, int width);
  ~ClientScope();
  ryx::kernel::RequestContext context;
  std::function<ryx::kernel::UpcallResult(ryx::wire::Upcall, const std::vector<uint8_t>&)> answer;

 private:
  ryx::kernel::ScopedRequest* scope_;
};

// Client events: kernel event objects behind (process, handle) pairs, resolved as client handles.
class ClientEvents {
 public:
  ClientEvents();
  ~ClientEvents();
  // Creates an event that process `pid` names by `handle`; returns the object.
  PKEVENT Add(LONGLONG pid, ULONGLONG handle);
  void Remove(LONGLONG pid, ULONGLONG handle);  // the client closed its handle
  int Signals(PKEVENT event) const;
  ULONGLONG LastResolved() const;
};

class DriverTest : public ::testing::Test {
 protected:
  static constexpr ULONG kBoardId = 0x10196500;

  void SetUp() override;
  void TearDown() override;

  struct Result {
    NTSTATUS status;
    ULONG_PTR information;
    std::vector<uint8_t> data;
  };
  // One RyxCustomProps request: the property bytes as given (header rewritten for id and direction),
  // a data buffer of data_size bytes (initialised from `data` when given).
  Result Custom(ULONG id, bool get, std::vector<uint8_t> property, size_t data_size, bool caller32 = false,
                std::optional<std::vector<uint8_t>> data = std::nullopt);
  Result RegisterGet(ULONG reg, ULONG mask = 0xFFFFFFFF, ULONG shift = 0xFFFFFFFF);
  Result RegisterSet(ULONG reg, ULONG value, ULONG mask = 0xFFFFFFFF, ULONG shift = 0xFFFFFFFF);
  static ULONG Word(const std::vector<uint8_t>& bytes, size_t at);
  static void PutWord(std::vector<uint8_t>& bytes, size_t at, ULONG value);

  RecordingRegisters regs;
  COrx2Device* device = nullptr;
};
