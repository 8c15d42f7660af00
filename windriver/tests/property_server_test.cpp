/*
 * Tests the property server through the fixture's Custom, RegisterGet and RegisterSet helpers,
 * which build a property record and data buffer, dispatch it as GET or SET and return status, byte
 * count and data. It checks the status each custom property id gives in each direction, the
 * virtual registers the driver keeps itself, the 32-bit and 64-bit record layouts for DMA,
 * AutoCirculate transfer, mapping and subscription requests, the rule that board requests need a
 * started device, and the video and render control sets. The subscription tests map a low page so
 * a 32-bit caller can pass a pointer the driver probes.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "fixture.h"
#include "ryx/clock.h"
#include "ryx/kernel/client.h"
#include "windriver/driver_log.h"
#include "windriver/interrupts.h"
#include "windriver/registers.h"

namespace {

using Properties = DriverTest;

// Every id of the set in both directions, with zeroed records of the minimum sizes from a 32-bit caller:
// the status each answers.
TEST_F(Properties, DirectionTable) {
  struct Case {
    ULONG id;
    NTSTATUS get;
    NTSTATUS set;
  };
  const Case cases[] = {
      {kPropRegister, STATUS_SUCCESS, STATUS_SUCCESS},
      {kPropDebugLevel, STATUS_SUCCESS, STATUS_SUCCESS},
      {kPropMapMemory, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},  // no client to map into or from
      {kPropInterruptEnable, STATUS_SUCCESS, STATUS_SUCCESS},
      {kPropSubscribe, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},  // the pointer at 24 is null
      {kPropDmaTransfer, STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},  // engine 0
      {kPropAutoCirculateControl, STATUS_NOT_SUPPORTED, STATUS_SUCCESS},  // initialises channel 0 on store 0
      {kPropAutoCirculateStatus, STATUS_SUCCESS, STATUS_NOT_SUPPORTED},
      {kPropAutoCirculateFrameStamp, STATUS_SUCCESS, STATUS_NOT_SUPPORTED},
      {kPropTransferAutoCirculate, STATUS_INVALID_PARAMETER, STATUS_NOT_SUPPORTED},  // an output frame shown 0 times
      {kPropLogDirective, STATUS_NOT_SUPPORTED, STATUS_UNSUCCESSFUL},
      {kPropSubscribeByHandle, STATUS_INVALID_HANDLE, STATUS_ACCESS_DENIED},
      {kPropBitFileInformation, STATUS_SUCCESS, STATUS_SUCCESS},
      {kPropLoadedBitfileKind, STATUS_SUCCESS, STATUS_NOT_SUPPORTED},
      {kPropReloadHDFirmware, STATUS_SUCCESS, STATUS_NOT_SUPPORTED},
      {kPropReloadSDFirmware, STATUS_SUCCESS, STATUS_NOT_SUPPORTED},
      {kPropVideoCapturePinConnected, STATUS_SUCCESS, STATUS_SUCCESS},
      {kPropAudioCapturePinConnected, STATUS_SUCCESS, STATUS_SUCCESS},
      {kPropAudioMultiplexorZero, STATUS_SUCCESS, STATUS_SUCCESS},
  };
  // One row per entry of kCustomProperties, no more and no fewer.
  ASSERT_EQ(std::size(cases), std::size(kCustomProperties));
  ClientEvents events;  // no client handle resolves
  for (const CustomPropertyInfo& info : kCustomProperties) {
    const Case* c = nullptr;
    for (const Case& k : cases)
      if (k.id == info.id) c = &k;
    ASSERT_NE(c, nullptr) << info.name;
    for (bool get : {true, false}) {
      // A zeroed record of the minimum input length, answered into a buffer of the minimum output
      // length.
      std::vector<uint8_t> property(info.min_in);
      Result r = Custom(info.id, get, property, info.min_out, /*caller32=*/true);
      EXPECT_EQ(r.status, get ? c->get : c->set) << info.name << (get ? " GET" : " SET");
      // A direction the property does not serve must return no bytes.
      if (!(get ? info.get_served : info.set_served)) {
        EXPECT_EQ(r.information, 0u) << info.name;
      }
    }
  }
  // Leaves the debug level at 0 for the tests that follow.
  SetDebugLevel(0);
}

struct VirtualCase {
  ULONG reg;
  std::optional<ULONG> initial;  // GET before any SET; nullopt = GET refused
  // Status the SET returns.
  NTSTATUS set_status;
  // Value written by the SET.
  ULONG set_value;
  ULONG after;  // GET after the SET
};

TEST_F(Properties, VirtualRegisters) {
  // kRegZTAudioCapturePinConnected keeps any non-zero value as 1; kRegDriverVersion,
  // kRegDriverVersion2 and kRegDriverBuildDate refuse a SET and keep reading their fixed values;
  // 10004, 10099 and 10101 are refused both ways.
  const VirtualCase cases[] = {
      {kRegRelativeVideoPlaybackDelay, 0, STATUS_SUCCESS, 48, 48},
      {kRegAudioRecordPinDelay, 99, STATUS_SUCCESS, 120, 120},
      {kRegDriverVersion, 0x2052, STATUS_INVALID_PARAMETER, 1, 0x2052},
      {kRegAutoCirculateAudioMode, 2, STATUS_SUCCESS, 3, 3},
      {kRegStrictTiming, 0, STATUS_SUCCESS, 1, 1},
      {kRegInputSelect, 0, STATUS_SUCCESS, 2, 2},
      {kRegAnalogBlackLevel, 0, STATUS_SUCCESS, 5, 5},
      {kRegSwitchBitfile, std::nullopt, STATUS_UNSUCCESSFUL, 2, 0},  // write-only; no bit files in this fixture
      {kRegAudioMultiplexor1, 0, STATUS_INVALID_PARAMETER, 1, 0},
      {kRegLoadedBitfileKind, 0, STATUS_INVALID_PARAMETER, 1, 0},
      {kRegDriverVersion2, 0x2052, STATUS_INVALID_PARAMETER, 1, 0x2052},
      {kRegDriverBuildDate, 20050617, STATUS_INVALID_PARAMETER, 1, 20050617},
      {kRegZTAudioCapturePinConnected, 0, STATUS_SUCCESS, 5, 1},
      {kRegFreezeBitfile, 0, STATUS_SUCCESS, 0x40000000, 0x40000000},
      {10004, std::nullopt, STATUS_INVALID_PARAMETER, 1, 0},
      {10099, std::nullopt, STATUS_INVALID_PARAMETER, 1, 0},
      {10101, std::nullopt, STATUS_INVALID_PARAMETER, 1, 0},
  };
  for (const VirtualCase& c : cases) {
    Result g = RegisterGet(c.reg, 0x0000F000, 3);  // mask and shift are ignored
    // The whole 40-byte record comes back even when the GET is refused; the value sits at offset
    // 28.
    EXPECT_EQ(g.information, 40u) << c.reg;
    if (c.initial) {
      EXPECT_EQ(g.status, STATUS_SUCCESS) << c.reg;
      EXPECT_EQ(Word(g.data, 28), *c.initial) << c.reg;
    } else {
      EXPECT_EQ(g.status, STATUS_INVALID_PARAMETER) << c.reg;
    }
    // The same mask and shift are ignored on SET: the whole value is stored.
    EXPECT_EQ(RegisterSet(c.reg, c.set_value, 0x0000F000, 3).status, c.set_status) << c.reg;
    if (c.initial) {
      EXPECT_EQ(Word(RegisterGet(c.reg).data, 28), c.after) << c.reg;
    }
  }
  // Cancels the device's playback-delay timer before the fixture tears the device down.
  KeCancelTimer(&device->playback_delay_timer);
}

TEST_F(Properties, AudioModeZeroClearsTheAudioControlBit) {
  regs[RegAudControl] = 0x3FF;
  EXPECT_EQ(RegisterSet(kRegAutoCirculateAudioMode, 0).status, STATUS_SUCCESS);
  // Mode 0 clears bit 9 of RegAudControl only: 0x3FF becomes 0x1FF.
  EXPECT_EQ(regs[RegAudControl], 0x1FFu);
}

TEST_F(Properties, DriverValues) {
  // A 24-byte property header and a 4-byte value; the value travels in the data buffer passed last
  // to Custom.
  std::vector<uint8_t> header(24), value(4);
  PutWord(value, 0, 2);
  // Multiplexor 0 set to 2; the GET and the virtual register kRegAudioMultiplexor0 both read it
  // back.
  EXPECT_EQ(Custom(kPropAudioMultiplexorZero, false, header, 4, false, value).status, STATUS_SUCCESS);
  Result r = Custom(kPropAudioMultiplexorZero, true, header, 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 4u);
  EXPECT_EQ(Word(r.data, 0), 2u);
  EXPECT_EQ(Word(RegisterGet(kRegAudioMultiplexor0).data, 28), 2u);

  PutWord(value, 0, 7);
  for (ULONG id : {kPropVideoCapturePinConnected, kPropAudioCapturePinConnected}) {
    EXPECT_EQ(Custom(id, false, header, 4, false, value).status, STATUS_SUCCESS);
    // A SET of 7 reads back as 1.
    EXPECT_EQ(Word(Custom(id, true, header, 4).data, 0), 1u) << id;
  }
  // The audio capture pin value is also seen through its virtual register.
  EXPECT_EQ(Word(RegisterGet(kRegZTAudioCapturePinConnected).data, 28), 1u);
  EXPECT_EQ(Word(Custom(kPropLoadedBitfileKind, true, header, 4).data, 0), 0u);
  // Not the dual-firmware board: the reload fails and says so in the value.
  r = Custom(kPropReloadHDFirmware, true, header, 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // The GET itself succeeds; the value 0 reports the failed reload.
  EXPECT_EQ(Word(r.data, 0), 0u);
}

TEST_F(Properties, DebugLevelAndItsLog) {
  std::vector<uint8_t> header(24), value(4);
  PutWord(value, 0, 3);
  // Drains earlier debug output so the checks below see only this test's.
  ryx::kernel::TakeDebugOutput();
  EXPECT_EQ(Custom(kPropDebugLevel, false, header, 4, false, value).status, STATUS_SUCCESS);
  Result r = Custom(kPropDebugLevel, true, header, 4);
  EXPECT_EQ(r.information, 4u);
  EXPECT_EQ(Word(r.data, 0), 3u);
  // At level 3 a register SET logs the handler's name.
  RegisterSet(1, 0);
  EXPECT_NE(ryx::kernel::TakeDebugOutput().find("ZT: RyxCustomPropsSetHandler"), std::string::npos);
  EXPECT_TRUE(DriverLogEnabled(3));
  SetDebugLevel(1);
  // At level 1 a level-2 message is neither enabled nor printed.
  EXPECT_FALSE(DriverLogEnabled(2));
  DriverLog(2, kLogPrefixDevice, "hidden\r\n");
  EXPECT_EQ(ryx::kernel::TakeDebugOutput().find("hidden"), std::string::npos);
  SetDebugLevel(0);
  RegisterSet(1, 0);
  // At level 0 a register SET logs nothing at all.
  EXPECT_EQ(ryx::kernel::TakeDebugOutput(), "");
}

TEST_F(Properties, BitFileInformationRoundTrip) {
  std::vector<uint8_t> rec(BitFileInfoRequest::kSize);
  // Distinct bytes after the 24-byte header, so a dropped or shifted byte in the round trip is
  // caught.
  for (size_t i = 24; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(Custom(kPropBitFileInformation, false, rec, rec.size()).status, STATUS_SUCCESS);
  Result r = Custom(kPropBitFileInformation, true, std::vector<uint8_t>(rec.size()), rec.size());
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // The GET answers 1048 bytes and every stored byte from 24 on comes back unchanged.
  EXPECT_EQ(r.information, 1048u);
  EXPECT_TRUE(std::equal(rec.begin() + 24, rec.end(), r.data.begin() + 24));
}

TEST_F(Properties, DmaRequestsWithoutAnEngine) {
  for (bool caller32 : {true, false}) {
    const RecordLayout layout = caller32 ? RecordLayout::k32Bit : RecordLayout::k64Bit;
    std::vector<uint8_t> rec(DmaTransferRequest::Size(layout));
    DmaTransferRequest req;
    // With kDmaEngineLock as the engine, both directions and both widths get
    // STATUS_INSUFFICIENT_RESOURCES.
    req.engine = kDmaEngineLock;
    req.Build(rec, layout);
    EXPECT_EQ(Custom(kPropDmaTransfer, true, rec, rec.size(), caller32).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Custom(kPropDmaTransfer, false, rec, rec.size(), caller32).status, STATUS_INSUFFICIENT_RESOURCES);
  }
}

// ---- 32-bit callers

TEST_F(Properties, DmaRecordOfA32BitCaller) {
  // 32-bit layout: words at 24 engine, 28 host, 32 frame, 36 bytes, 40 offset, 44 host2, 48
  // bytes2, 52 offset2, then the synchronous byte at 56.
  std::vector<uint8_t> rec(64);
  PutWord(rec, 24, 2);
  PutWord(rec, 28, 0x80001000);  // host address: widened without sign
  PutWord(rec, 32, 5);
  PutWord(rec, 36, 4096);
  PutWord(rec, 40, 64);
  // 0xFFFFF000 must also widen to 0x00000000FFFFF000, not sign-extend.
  PutWord(rec, 44, 0xFFFFF000);
  PutWord(rec, 48, 8);
  PutWord(rec, 52, 12);
  rec[56] = 1;
  PropertyCall call;
  call.device = device;
  call.id = kPropDmaTransfer;
  call.property = rec;
  std::vector<uint8_t> data(64);
  call.data = data;
  call.caller32 = true;
  DmaTransferRequest req;
  ASSERT_EQ(ReadDmaTransferRecord(call, &req), STATUS_SUCCESS);
  EXPECT_EQ(req.engine, 2u);
  EXPECT_EQ(req.host, 0x80001000ull);
  EXPECT_EQ(req.frame, 5u);
  EXPECT_EQ(req.bytes, 4096u);
  EXPECT_EQ(req.offset, 64u);
  EXPECT_EQ(req.host2, 0xFFFFF000ull);
  EXPECT_EQ(req.bytes2, 8u);
  EXPECT_EQ(req.offset2, 12u);
  EXPECT_EQ(req.synchronous, 1);

  std::vector<uint8_t> wrong(80);
  call.data = wrong;
  // An 80-byte data buffer is refused for a 32-bit caller.
  EXPECT_EQ(ReadDmaTransferRecord(call, &req), STATUS_NOT_SUPPORTED);
  call.caller32 = false;  // a 64-bit caller's record must be 80 bytes: refused, never read past its end
  call.data = data;
  EXPECT_EQ(ReadDmaTransferRecord(call, &req), STATUS_INVALID_PARAMETER);
}

TEST_F(Properties, TransferRecordOfA32BitCaller) {
  // 336-byte record: kAutoCircTransfer at 24, then the transfer block from 28.
  std::vector<uint8_t> rec(336);
  PutWord(rec, 24, kAutoCircTransfer);
  PutWord(rec, 28 + 0, 1);            // channel
  PutWord(rec, 28 + 4, 0x90000000);   // video buffer: widened without sign
  PutWord(rec, 28 + 8, 0x1000);       // video size
  PutWord(rec, 28 + 16, 0xA0000000);  // audio buffer
  PutWord(rec, 28 + 20, 0x800);       // audio size
  // Block offset 80 holds the colour-correction table pointer, widened the same way.
  PutWord(rec, 28 + 80, 0xB0000000);  // colour-correction table
  PropertyCall call;
  call.device = device;
  call.id = kPropTransferAutoCirculate;
  call.property = rec;
  std::vector<uint8_t> data(160);
  call.data = data;
  call.caller32 = true;
  TransferAutoCirculateRequest req;
  ASSERT_EQ(ReadTransferRecord(call, &req), STATUS_SUCCESS);
  EXPECT_EQ(req.block.channel, 1u);
  EXPECT_EQ(req.block.video_buffer, 0x90000000ull);
  EXPECT_EQ(req.block.video_size, 0x1000u);
  EXPECT_EQ(req.block.audio_buffer, 0xA0000000ull);
  EXPECT_EQ(req.block.audio_size, 0x800u);
  EXPECT_EQ(req.block.color_correction_table, 0xB0000000ull);
}

TEST_F(Properties, MapRecordLengthsAndRegions) {
  std::vector<uint8_t> rec40(40), rec48(48);
  MemoryMapRequest req;
  req.region = kRegionRegisters;
  req.Build(rec40, RecordLayout::k32Bit);
  // A 32-bit map record is 40 bytes: a 48-byte output gets STATUS_NOT_SUPPORTED on GET and
  // STATUS_INVALID_PARAMETER on SET.
  EXPECT_EQ(Custom(kPropMapMemory, true, rec40, 48, true).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Custom(kPropMapMemory, false, rec40, 48, true).status, STATUS_INVALID_PARAMETER);
  // A 64-bit caller's record is 48 bytes.
  EXPECT_EQ(Custom(kPropMapMemory, true, rec40, 40, false).status, STATUS_INVALID_PARAMETER);
  // Region 3 is refused in either layout and either direction.
  req.region = 3;
  req.Build(rec40, RecordLayout::k32Bit);
  EXPECT_EQ(Custom(kPropMapMemory, true, rec40, 40, true).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Custom(kPropMapMemory, false, rec40, 40, true).status, STATUS_NOT_SUPPORTED);
  req.Build(rec48, RecordLayout::k64Bit);
  EXPECT_EQ(Custom(kPropMapMemory, true, rec48, 48, false).status, STATUS_NOT_SUPPORTED);

  req.region = kRegionAux;  // no third window: fails at once
  req.Build(rec40, RecordLayout::k32Bit);
  ryx::Time before = ryx::Now();
  Result r = Custom(kPropMapMemory, true, rec40, 40, true);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.information, 0u);
  // No retries ran: the clock has not moved.
  EXPECT_EQ(ryx::Now(), before);

  device->power_state = PowerDeviceD3;
  req.region = kRegionRegisters;
  req.Build(rec40, RecordLayout::k32Bit);
  // Powered down, even a valid register request gets STATUS_DEVICE_NOT_READY.
  EXPECT_EQ(Custom(kPropMapMemory, true, rec40, 40, true).status, STATUS_DEVICE_NOT_READY);
}

// The started rule: against a device that is stopped (its register window unmapped, the register table
// still pointing where it was) or powered down, every request that would touch the board is refused and
// reaches no register; the requests that keep to the device's own state are served all the same.
TEST_F(Properties, BoardRequestsNeedAStartedDevice) {
  // Builds a request in the given layout into a zeroed record of the given size.
  auto record = [](auto request, RecordLayout layout, size_t size) {
    std::vector<uint8_t> bytes(size);
    request.Build(bytes, layout);
    return bytes;
  };
  // A 4-byte data buffer holding one value.
  auto word = [](ULONG value) {
    std::vector<uint8_t> bytes(4);
    PutWord(bytes, 0, value);
    return bytes;
  };
  const std::vector<uint8_t> header(kPropertyHeaderSize);
  MemoryMapRequest map;
  map.region = kRegionRegisters;
  InterruptEnableRequest enable_vertical, enable_mask;
  enable_vertical.type = 0;
  enable_mask.type = kIntEnableMask;
  DmaTransferRequest dma;
  dma.engine = 1;
  dma.bytes = 4096;
  AutoCirculateControlRequest control;
  control.command = kAutoCircInit;
  TransferAutoCirculateRequest transfer;
  // Record sizes of a 64-bit caller for the requests below.
  const size_t map_size = MemoryMapRequest::Size(RecordLayout::k64Bit);
  const size_t dma_size = DmaTransferRequest::Size(RecordLayout::k64Bit);
  const size_t transfer_size = TransferAutoCirculateRequest::Size(RecordLayout::k64Bit);

  struct Case {
    const char* name;
    std::function<NTSTATUS()> call;
  };
  // Each call here must answer STATUS_DEVICE_NOT_READY and touch no register.
  const Case refused[] = {
      {"register GET", [&] { return RegisterGet(RegAudSourceSelect).status; }},
      {"register SET", [&] { return RegisterSet(RegAudSourceSelect, 7).status; }},
      {"map the registers",
       [&] { return Custom(kPropMapMemory, true, record(map, RecordLayout::k64Bit, map_size), map_size).status; }},
      {"enable an interrupt",
       [&] { return Custom(kPropInterruptEnable, true, record(enable_vertical, RecordLayout::k64Bit, 32), 32).status; }},
      {"disable an interrupt",
       [&] { return Custom(kPropInterruptEnable, false, record(enable_vertical, RecordLayout::k64Bit, 32), 32).status; }},
      {"read the interrupt enables",
       [&] { return Custom(kPropInterruptEnable, true, record(enable_mask, RecordLayout::k64Bit, 32), 32).status; }},
      {"DMA to the host",
       [&] { return Custom(kPropDmaTransfer, true, record(dma, RecordLayout::k64Bit, dma_size), dma_size).status; }},
      {"DMA to the board",
       [&] { return Custom(kPropDmaTransfer, false, record(dma, RecordLayout::k64Bit, dma_size), dma_size).status; }},
      {"AutoCirculate command",
       [&] { return Custom(kPropAutoCirculateControl, false, record(control, RecordLayout::k64Bit, 56), 56).status; }},
      {"AutoCirculate status",
       [&] { return Custom(kPropAutoCirculateStatus, true, std::vector<uint8_t>(112), 112).status; }},
      {"AutoCirculate frame stamp",
       [&] { return Custom(kPropAutoCirculateFrameStamp, true, std::vector<uint8_t>(168), 168).status; }},
      {"AutoCirculate transfer",
       [&] {
         return Custom(kPropTransferAutoCirculate, true, record(transfer, RecordLayout::k64Bit, transfer_size),
                       TransferAutoCirculateRequest::kOutputSize)
             .status;
       }},
      {"reload the HD firmware", [&] { return Custom(kPropReloadHDFirmware, true, header, 4).status; }},
      {"reload the SD firmware", [&] { return Custom(kPropReloadSDFirmware, true, header, 4).status; }},
      {"audio multiplexor SET", [&] { return Custom(kPropAudioMultiplexorZero, false, header, 4, false, word(3)).status; }},
      {"switch the bit file", [&] { return RegisterSet(kRegSwitchBitfile, 2).status; }},
      {"release the playback audio", [&] { return RegisterSet(kRegAutoCirculateAudioMode, 0).status; }},
      {"actual frame rate",
       [&] {
         // Id 1 of the video control set reads regs[0] for its frame rates, so it too needs the
         // board.
         std::vector<uint8_t> property(56), data(56);
         PropertyCall call;
         call.device = device;
         call.id = 1;
         call.property = property;
         call.data = data;
         return ServeVideoControlGet(call);
       }},
  };
  // These keep to the device's own state and succeed while stopped or powered down.
  const Case served[] = {
      {"debug level", [&] { return Custom(kPropDebugLevel, true, header, 4).status; }},
      {"bit-file record", [&] {
         std::vector<uint8_t> rec(BitFileInfoRequest::kSize);
         return Custom(kPropBitFileInformation, true, rec, rec.size()).status;
       }},
      {"audio multiplexor GET", [&] { return Custom(kPropAudioMultiplexorZero, true, header, 4).status; }},
      {"audio record delay", [&] { return RegisterSet(kRegAudioRecordPinDelay, 120).status; }},
      {"AutoCirculate audio mode 1", [&] { return RegisterSet(kRegAutoCirculateAudioMode, 1).status; }},
      {"interrupt count", [&] {
         SubscriptionRequest count;
         count.type = kIntCountQuery;
         return Custom(kPropSubscribeByHandle, true, record(count, RecordLayout::k64Bit, 40), 40).status;
       }},
  };

  // Known values that a refused request must leave untouched.
  device->audio_multiplexor[0] = 1;
  regs[RegAudSourceSelect] = 0x210;
  // Saved so each state can be undone before the next one is entered.
  PVOID const mapped = device->ba0.mapped;
  struct State {
    const char* name;
    void (*enter)(COrx2Device*);
  };
  const State states[] = {
      {"stopped", [](COrx2Device* d) { d->ba0.mapped = nullptr; }},
      {"powered down", [](COrx2Device* d) { d->power_state = PowerDeviceD3; }},
  };
  for (const State& state : states) {
    // Stopped clears the register window's mapping; powered down sets D3.
    state.enter(device);
    for (const Case& c : refused) {
      regs.ClearLog();
      EXPECT_EQ(c.call(), STATUS_DEVICE_NOT_READY) << state.name << ": " << c.name;
      EXPECT_EQ(regs.Accesses(), 0u) << state.name << ": " << c.name;
    }
    for (const Case& c : served) EXPECT_EQ(c.call(), STATUS_SUCCESS) << state.name << ": " << c.name;
    EXPECT_EQ(regs.Accesses(), 0u) << state.name;
    // A refused request changes nothing the device keeps.
    EXPECT_EQ(device->audio_multiplexor[0], 1u) << state.name;
    EXPECT_EQ(regs[RegAudSourceSelect], 0x210u) << state.name;
    // Both are restored, so each state starts from a started device.
    device->ba0.mapped = mapped;
    device->power_state = PowerDeviceD0;
  }

  // Started again, the same requests reach the board.
  EXPECT_EQ(Custom(kPropAudioMultiplexorZero, false, header, 4, false, word(3)).status, STATUS_SUCCESS);
  // The SET of 3 now reaches RegAudSourceSelect: its low four bits go from 0 to 2.
  EXPECT_EQ(regs[RegAudSourceSelect] & 0xF, 2u);
}

class Subscriptions : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // Memory below 4 GB that a 32-bit caller can name.
    low_ = static_cast<uint8_t*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ASSERT_NE(low_, MAP_FAILED);
  }
  void TearDown() override {
    munmap(low_, 4096);
    DriverTest::TearDown();
  }
  // 40-byte record of a 32-bit caller: reference at 24, type at 28, count at 32.
  std::vector<uint8_t> Record32(ULONG reference, ULONG type, ULONG count) {
    std::vector<uint8_t> rec(40);
    PutWord(rec, 24, reference);
    PutWord(rec, 28, type);
    PutWord(rec, 32, count);
    return rec;
  }
  // Truncation is exact because the page was mapped with MAP_32BIT.
  ULONG LowAddress() const { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(low_)); }
  uint8_t* low_ = nullptr;
  ClientEvents events;
};

TEST_F(Subscriptions, ByHandleFrom32BitCallerSignExtends) {
  ClientScope client(getpid(), 32);
  PKEVENT event = events.Add(getpid(), 0xFFFFFFFF80000001ull);
  // 0x80000001 has its top bit set, so the handle is sign-extended to 0xFFFFFFFF80000001 before it
  // is resolved.
  Result r = Custom(kPropSubscribeByHandle, true, Record32(0x80000001, 2, 0), 40, true);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(events.LastResolved(), 0xFFFFFFFF80000001ull);
  EXPECT_EQ(r.information, 40u);
  // The record comes back as sent: reference, type 2, count 0 and a zero word at 36.
  EXPECT_EQ(Word(r.data, 24), 0x80000001u);
  EXPECT_EQ(Word(r.data, 28), 2u);
  EXPECT_EQ(Word(r.data, 32), 0u);
  EXPECT_EQ(Word(r.data, 36), 0u);
  EXPECT_EQ(SubscriptionCount(device, 2), 1u);

  // Signalling type 2 reaches the new subscriber.
  SignalEvents(device, 2);
  EXPECT_EQ(events.Signals(event), 1);

  r = Custom(kPropSubscribeByHandle, false, Record32(0x80000001, 2, 0), 40, true);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // The SET (unsubscribe) returns no record.
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(SubscriptionCount(device, 2), 0u);

  // Failures still return the 40-byte record to a 32-bit caller.
  r = Custom(kPropSubscribeByHandle, true, Record32(0x1235, 2, 0), 40, true);
  EXPECT_EQ(r.status, STATUS_INVALID_HANDLE);
  EXPECT_EQ(r.information, 40u);
  // Output sizes other than 40 are refused before the handle is looked up, so the unknown handle
  // makes no difference.
  EXPECT_EQ(Custom(kPropSubscribeByHandle, true, Record32(0x1235, 2, 0), 48, true).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Custom(kPropSubscribeByHandle, false, Record32(0x1235, 2, 0), 44, true).status, STATUS_NOT_SUPPORTED);
}

TEST_F(Subscriptions, ByPointerReadsExactlyTheHandleWidth) {
  // The handle variable, followed by bytes that must not be taken into the handle.
  const uint8_t bytes[8] = {0x01, 0x00, 0x00, 0x80, 0xAA, 0xBB, 0xCC, 0xDD};
  std::memcpy(low_ + 16, bytes, sizeof(bytes));
  {
    ClientScope client(getpid(), 32);
    events.Add(getpid(), 0xFFFFFFFF80000001ull);
    // A 32-bit caller's pointer is read as four bytes, 01 00 00 80, that is 0x80000001, then
    // sign-extended.
    Result r = Custom(kPropSubscribe, true, Record32(LowAddress() + 16, 0, 0), 40, true);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(events.LastResolved(), 0xFFFFFFFF80000001ull);
    EXPECT_EQ(Word(r.data, 24), LowAddress() + 16);  // the caller's pointer comes back
    EXPECT_EQ(Custom(kPropSubscribe, false, Record32(LowAddress() + 16, 0, 0), 40, true).status, STATUS_SUCCESS);
  }
  {
    ClientScope client(getpid(), 64);
    // A 64-bit caller reads all eight bytes: 0xDDCCBBAA80000001.
    events.Add(getpid(), 0xDDCCBBAA80000001ull);
    std::vector<uint8_t> rec(40);
    SubscriptionRequest req;
    req.header.id = kPropSubscribe;
    req.reference = reinterpret_cast<uintptr_t>(low_ + 16);
    req.type = 3;
    req.Build(rec, RecordLayout::k64Bit);
    Result r = Custom(kPropSubscribe, true, rec, 40, false);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(events.LastResolved(), 0xDDCCBBAA80000001ull);
    EXPECT_EQ(r.information, 0u);  // a 64-bit caller gets the record back only for a count query
    EXPECT_EQ(SubscriptionCount(device, 3), 1u);
  }
}

TEST_F(Subscriptions, BadPointerFailsWithTheProbeStatus) {
  ClientScope client(getpid(), 32);
  // Null, 0x10 and an address 64 KB past the page all fail the probe, and the record still comes
  // back.
  for (ULONG address : {0u, 0x10u, LowAddress() + 4096 * 16}) {
    Result r = Custom(kPropSubscribe, true, Record32(address, 0, 0), 40, true);
    EXPECT_EQ(r.status, STATUS_ACCESS_VIOLATION) << address;
    EXPECT_EQ(r.information, 40u);
  }
  EXPECT_EQ(SubscriptionCount(device, 0), 0u);
  // The SET direction probes the pointer the same way.
  EXPECT_EQ(Custom(kPropSubscribe, false, Record32(0x10, 0, 0), 40, true).status, STATUS_ACCESS_VIOLATION);
}

TEST_F(Subscriptions, CountQueryDoesNotReadThePointer) {
  device->interrupt_counts[0] = 9;
  device->interrupt_counts[2] = 4;
  // With kIntCountQuery the pointer 0x10 is never probed: count 2 in asks for type 2, and its 4
  // comes back at 32.
  Result r = Custom(kPropSubscribe, true, Record32(0x10, kIntCountQuery, 2), 40, true);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(Word(r.data, 32), 4u);

  std::vector<uint8_t> rec(40);
  SubscriptionRequest req;
  req.header.id = kPropSubscribeByHandle;
  req.type = kIntCountQuery;
  req.count = 0;
  req.Build(rec, RecordLayout::k64Bit);
  r = Custom(kPropSubscribeByHandle, true, rec, 40, false);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 40u);
  // In the 64-bit layout the count comes back at 36: type 0's 9.
  EXPECT_EQ(Word(r.data, 36), 9u);
}

// ---- video filters' sets

class VideoControl : public DriverTest {
 protected:
  // Zeroes both buffers, puts the mode at 28 when the data buffer holds it, and calls the get or
  // set server directly for the given filter kind.
  Result Call(ULONG id, bool get, size_t property_size, size_t data_size, ULONG kind = kFilterKindCapture,
              ULONG mode = 0) {
    std::vector<uint8_t> property(property_size);
    std::vector<uint8_t> data(data_size);
    if (data_size >= 32) PutWord(data, 28, mode);
    PropertyCall call;
    call.device = device;
    call.id = id;
    call.property = property;
    call.data = data;
    call.filter_kind = kind;
    NTSTATUS s = get ? ServeVideoControlGet(call) : ServeVideoControlSet(call);
    return {s, call.information, data};
  }
  // Joins two little-endian words at the offset into one 64-bit value.
  static LONGLONG Long(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<LONGLONG>(Word(b, at) | static_cast<ULONGLONG>(Word(b, at + 4)) << 32);
  }
};

TEST_F(VideoControl, CapsAndFrameRates) {
  Result r = Call(0, true, 32, 32);
  EXPECT_EQ(r.information, 32u);
  // Id 0 answers 2 at offset 28.
  EXPECT_EQ(Word(r.data, 28), 2u);

  // Register 0 chooses the rates id 1 reports: 3 gives 333333 at 40 and 166667 at 48.
  regs[0] = 3;
  r = Call(1, true, 56, 56);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(Long(r.data, 40), 333333);
  EXPECT_EQ(Long(r.data, 48), 166667);

  // With no data buffer, id 2 answers STATUS_BUFFER_OVERFLOW and the 64 bytes it needs; 63 bytes
  // are too small.
  r = Call(2, true, 40, 0);
  EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(r.information, 64u);
  EXPECT_EQ(Call(2, true, 40, 63).status, STATUS_BUFFER_TOO_SMALL);
  // 64 bytes: size 64 at 0, count 7 at 4, then seven 8-byte rates from 8, ending at 8 + 7 * 8 =
  // 64.
  r = Call(2, true, 40, 64);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(Word(r.data, 0), 64u);
  EXPECT_EQ(Word(r.data, 4), 7u);
  const LONGLONG rates[] = {166667, 166833, 333333, 333667, 400000, 416667, 417083};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Long(r.data, 8 + 8 * i), rates[i]);
}

TEST_F(VideoControl, ModeFollowsThePinOfTheFilter) {
  // With no capture pin the SET still succeeds.
  EXPECT_EQ(Call(3, false, 32, 32, kFilterKindCapture, 2).status, STATUS_SUCCESS);
  EXPECT_EQ(Word(Call(3, true, 32, 32).data, 28), 0u);  // no capture pin: nothing set

  int pin;
  // Any non-null pin pointer counts as a connected capture pin.
  device->video_capture_pin = &pin;
  Call(3, false, 32, 32, kFilterKindCapture, 2);
  EXPECT_EQ(Word(Call(3, true, 32, 32, kFilterKindCapture).data, 28), 2u);
  // A render filter reads 0 for the mode set through the capture filter.
  EXPECT_EQ(Word(Call(3, true, 32, 32, kFilterKindRender).data, 28), 0u);
  // A SET of 1 reads back 0.
  Call(3, false, 32, 32, kFilterKindCapture, 1);
  EXPECT_EQ(Word(Call(3, true, 32, 32, kFilterKindCapture).data, 28), 0u);
  device->video_capture_pin = nullptr;
}

TEST_F(VideoControl, RenderControl) {
  // Calls the render control server with an empty property and no data, returning status and byte
  // count.
  auto call = [&](ULONG id, bool get) {
    PropertyCall c;
    c.device = device;
    c.id = id;
    NTSTATUS s = get ? ServeRenderControlGet(c) : ServeRenderControlSet(c);
    return std::make_pair(s, c.information);
  };
  EXPECT_EQ(call(2, true).first, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(call(1, true).first, STATUS_SUCCESS);
  // The SET of id 1 succeeds and reports 4 bytes even with no render pin.
  EXPECT_EQ(call(1, false), std::make_pair(STATUS_SUCCESS, ULONG_PTR{4}));
  EXPECT_EQ(device->render_control, 0);  // no render pin
  int pin;
  device->video_render_pin = &pin;
  call(1, false);
  // With a render pin, id 1 stores 1 and id 2 stores 0.
  EXPECT_EQ(device->render_control, 1);
  call(2, false);
  EXPECT_EQ(device->render_control, 0);
  device->video_render_pin = nullptr;
}

}  // namespace
