// A small driver for testing the board host and the kernel layer without the boards' driver: a filter
// whose property set reads and writes board registers, maps the register window into the caller,
// subscribes a client event to the board's vertical interrupt, and sleeps on the clock.
#pragma once

#include "ryx/ksproperty.h"
#include "ryx/ntstatus.h"

struct DRIVER_OBJECT;
struct UNICODE_STRING;

namespace ryx::boardhost::testing {

// {6F1D7E2A-3C4B-4D5E-8F90-A1B2C3D4E5F6}
constexpr GUID kTestSet = {0x6F1D7E2A, 0x3C4B, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};

enum TestProperty : ULONG {
  kTestRegister = 0,   // {header, reg, value}: GET reads, SET writes
  kTestMapRegisters = 1,  // {header, address (8)}: GET maps BA0 into the caller, SET unmaps the address
  kTestSubscribe = 2,  // {header, handle (8)}: GET makes the event fire at each output vertical
  kTestSleep = 3,      // {header, ms}: GET sleeps that long on the clock
  kTestReadUser = 4,   // {header, address (8), value (4)}: GET reads 4 bytes of the caller's memory
};

// Every property of the set takes and returns this record.
struct Record {
  KSPROPERTY header;
  ULONG a;
  ULONG b;
  ULONGLONG c;
};

inline Record Make(ULONG id, ULONG flags, ULONG a = 0, ULONG b = 0, ULONGLONG c = 0) {
  Record r{};
  r.header.Set = kTestSet;
  r.header.Id = id;
  r.header.Flags = flags;
  r.a = a;
  r.b = b;
  r.c = c;
  return r;
}

NTSTATUS TestDriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* path);

}  // namespace ryx::boardhost::testing
