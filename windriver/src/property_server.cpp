/*
 * Serves the driver's kernel-streaming property handlers. Each handler builds a PropertyCall from
 * the IRP: the device, the property id, an input span starting at the property header, an output
 * span, and whether the caller is a 32-bit process. It hands the call to a per-id server and
 * copies call.information into the IRP. The custom servers parse fixed records in a 32- or 64-bit
 * layout and check that the device is started before any board access. They then forward to the
 * register, memory-map, interrupt, subscription, DMA and auto-circulate code, or read and write
 * device fields for virtual registers.
 */
#include "windriver/property_server.h"

#include <bit>
#include <cstring>

#include "devlib/Registers.h"
#include "devlib/RyxCustomProps.h"
#include "ryx/byteorder.h"
#include "windriver/audio_mixer.h"
#include "windriver/autocirculate.h"
#include "windriver/driver_log.h"
#include "windriver/features.h"
#include "windriver/interrupts.h"
#include "windriver/memory_map.h"
#include "windriver/registers.h"
#include "windriver/trace.h"
#include "windriver/user_dma.h"

const GUID kRyxCustomPropsGuid = {0x84963F56, 0x67FC, 0x461C, {0x80, 0x40, 0xCC, 0x89, 0x1B, 0x87, 0x19, 0x5B}};

namespace {

// The layout of the records whose size depends on the caller's pointer width. A 32-bit process
// gets the 32-bit form.
RecordLayout LayoutOf(const PropertyCall& call) {
  return call.caller32 ? RecordLayout::k32Bit : RecordLayout::k64Bit;
}

// The one-word data of ids 1 and 32-37.
void PutWord(std::span<uint8_t> data, ULONG value) { ryx::StoreLe32(data, 0, value); }
// Reads the first four bytes little-endian. Callers check that the span is at least four bytes
// first.
ULONG GetWord(std::span<const uint8_t> data) { return ryx::LoadLe32(data, 0); }

// ---- id 0

NTSTATUS RegisterGet(PropertyCall& call) {
  // Registers below kBoardRegisterCount are read from the board, and higher numbers are virtual. A
  // failed virtual read still writes the record back, with the value as parsed, and reports its
  // size together with the error.
  RegisterRequest req;
  if (!RegisterRequest::Parse(call.property, RecordLayout::k64Bit, &req)) return STATUS_INVALID_PARAMETER;
  if (req.reg < kBoardRegisterCount) {
    if (!call.device->IsStarted()) return STATUS_DEVICE_NOT_READY;
    req.value = ApplyReadMaskShift(ReadBoardRegister(call.device, req.reg), req.mask, req.shift);
    req.Build(call.data);
    call.information = RegisterRequest::kSize;
    return STATUS_SUCCESS;
  }
  ULONG value = 0;
  NTSTATUS status = GetVirtualRegister(call.device, req.reg, &value);
  if (NT_SUCCESS(status)) req.value = value;
  req.Build(call.data);
  call.information = RegisterRequest::kSize;
  return status;
}

// The DMA engines' descriptor registers, RegDMAControl and RegDMAIntControl are the driver's. Of
// RegDMAControl a client may set the one plain setting it holds (force 64-bit transfers) by its mask.
bool DmaEngineRegisterOfDriver(ULONG reg, ULONG mask) {
  // Example: a RegDMAControl write whose mask is exactly kRegMaskForce64BitTransfers passes. With
  // mask 0, or with any other bit in the mask, it is refused. Every other register from
  // RegDMA1HostAddr to RegDMAIntControl is refused whatever the mask.
  if (reg < RegDMA1HostAddr || reg > RegDMAIntControl) return false;
  return !(reg == RegDMAControl && mask != 0 && (mask & ~kRegMaskForce64BitTransfers) == 0);
}

NTSTATUS RegisterSet(PropertyCall& call) {
  // The property record gives the register, mask and shift; the data record supplies only the
  // value.
  RegisterRequest req, data;
  if (!RegisterRequest::Parse(call.property, RecordLayout::k64Bit, &req) ||
      !RegisterRequest::Parse(call.data, RecordLayout::k64Bit, &data))
    return STATUS_INVALID_PARAMETER;
  if (req.reg < kBoardRegisterCount) {
    COrx2Device* d = call.device;
    if (!d->IsStarted()) return STATUS_DEVICE_NOT_READY;
    if (DmaEngineRegisterOfDriver(req.reg, req.mask)) {
      // A client that programs or stops an engine can read and overwrite memory it does not own, or
      // leave another client's transfer hanging.
      DbgPrint("RyxCustomProps: client %lld: write of register %u refused (DMA engines are the driver's)\n",
               static_cast<long long>(CurrentClientProcess()), req.reg);
      DriverLog(kLogLevel1, kLogPrefixDevice, "write of register %u by process %lld refused\r\n", req.reg,
                static_cast<long long>(CurrentClientProcess()));
      return STATUS_ACCESS_DENIED;
    }
    // Example: value 3 with mask 0xF0 and shift 0xFFFFFFFF is written as 0x30 under mask 0xF0.
    ULONG value = AlignWriteValue(data.value, req.mask, req.shift);
    SyncWriteRegister(d, RegisterAddress(d, req.reg), req.mask, value, FALSE);
    return STATUS_SUCCESS;
  }
  return SetVirtualRegister(call.device, req.reg, data.value);
}

// ---- id 2

NTSTATUS MapMemoryCall(PropertyCall& call, bool map) {
  const RecordLayout layout = LayoutOf(call);
  const size_t size = MemoryMapRequest::Size(layout);
  if (call.caller32) {
    // A 32-bit caller's output must be exactly the record size. A mismatch returns
    // STATUS_NOT_SUPPORTED when mapping and STATUS_INVALID_PARAMETER when unmapping.
    if (call.data.size() != size) return map ? STATUS_NOT_SUPPORTED : STATUS_INVALID_PARAMETER;
  } else if (call.property.size() < size || call.data.size() < size) {
    return STATUS_INVALID_PARAMETER;
  }
  MemoryMapRequest req;
  if (!MemoryMapRequest::Parse(call.property, layout, &req)) return STATUS_INVALID_PARAMETER;
  if (req.region > kRegionAux) return STATUS_NOT_SUPPORTED;
  // Unmapping needs no started device, and it takes the address from the client's own record.
  if (!map) return UnmapBoardRegion(req.address);

  if (!call.device->IsStarted()) return STATUS_DEVICE_NOT_READY;
  ULONGLONG address = 0;
  ULONG length = 0;
  NTSTATUS status = MapBoardRegion(call.device, req.region, &address, &length);
  if (!NT_SUCCESS(status)) return status;
  // A 32-bit caller gets the low 32 bits of the address, as its record carries.
  req.address = call.caller32 ? (address & 0xFFFFFFFFull) : address;
  req.size = length;
  req.Build(call.data, layout);
  call.information = size;
  return STATUS_SUCCESS;
}

// ---- id 3

NTSTATUS InterruptEnableCall(PropertyCall& call, bool enable) {
  InterruptEnableRequest req;
  if (!InterruptEnableRequest::Parse(call.property, RecordLayout::k64Bit, &req)) return STATUS_INVALID_PARAMETER;
  // The mask query touches the board only on get. Types with a row always touch it. Other types,
  // such as 7-11, pass even on a stopped device, and ConfigureInterruptType ignores them.
  bool touches_board = req.type == kIntEnableMask ? enable
                                                  : (req.type == 0 || (req.type >= 2 && req.type <= 6) ||
                                                     req.type == 14 || req.type == 15);
  if (touches_board && !call.device->IsStarted()) return STATUS_DEVICE_NOT_READY;
  ULONG value = req.value;
  NTSTATUS status = ConfigureInterruptType(call.device, enable, req.type, &value);
  // Only the get-side mask query writes the record back with the RegVidIntControl word.
  if (enable && req.type == kIntEnableMask) {
    req.value = value;
    req.Build(call.data);
    call.information = InterruptEnableRequest::kSize;
  }
  return status;
}

// ---- ids 4 and 11

// The event handle a subscription names: id 11 carries it, id 4 points at the caller's variable that
// holds it; that variable is read with a probed read of exactly the handle's width.
NTSTATUS SubscriptionHandle(const PropertyCall& call, const SubscriptionRequest& req, ULONGLONG* handle) {
  // The caller's variable is read with a probed read: 4 bytes for a 32-bit caller, widened by
  // WidenHandle32, and 8 bytes otherwise. A fault while reading is returned as the call's status.
  if (req.ByHandle()) {
    *handle = req.reference;
    return STATUS_SUCCESS;
  }
  if (call.caller32) {
    uint8_t raw[4];
    NTSTATUS status = ProbeAndReadUser(static_cast<ULONG_PTR>(req.reference), raw, sizeof(raw));
    if (!NT_SUCCESS(status)) return status;
    *handle = WidenHandle32(ryx::LoadLe32(raw));
    return STATUS_SUCCESS;
  }
  uint8_t raw[8];
  NTSTATUS status = ProbeAndReadUser(static_cast<ULONG_PTR>(req.reference), raw, sizeof(raw));
  if (!NT_SUCCESS(status)) return status;
  *handle = ryx::LoadLe64(raw);
  return STATUS_SUCCESS;
}

NTSTATUS SubscriptionCall(PropertyCall& call, bool subscribe) {
  const RecordLayout layout = LayoutOf(call);
  const size_t size = SubscriptionRequest::Size(layout);
  // A 32-bit caller's output must match the record size exactly. A 64-bit caller needs at least
  // the record size in both buffers.
  if (call.caller32 && call.data.size() != size) return STATUS_NOT_SUPPORTED;
  if (call.property.size() < size || call.data.size() < size) return STATUS_INVALID_PARAMETER;
  SubscriptionRequest req;
  if (!SubscriptionRequest::Parse(call.property, layout, &req)) return STATUS_INVALID_PARAMETER;
  // The id comes from the call, not from the parsed record, so the record written back names the
  // property that was actually served.
  req.header.id = call.id;

  const LONGLONG owner = CurrentClientProcess();
  NTSTATUS status;
  if (!subscribe) {
    ULONGLONG handle = 0;
    // The count query owns no slot, so cancelling it is refused.
    if (req.type == kIntCountQuery) return STATUS_ACCESS_DENIED;
    status = SubscriptionHandle(call, req, &handle);
    if (!NT_SUCCESS(status)) return status;
    return UnsubscribeEvent(call.device, handle, req.type, owner);
  }

  ULONGLONG handle = 0;
  // The count query needs no handle, so no user memory is read for it.
  status = req.type == kIntCountQuery ? STATUS_SUCCESS : SubscriptionHandle(call, req, &handle);
  ULONG count = req.count;
  if (NT_SUCCESS(status)) status = SubscribeEvent(call.device, handle, req.type, &count, owner);
  if (NT_SUCCESS(status)) req.count = count;
  // A 32-bit caller always gets the record back, even on failure. A 64-bit caller gets it back
  // only for a successful count query.
  if (call.caller32 || (NT_SUCCESS(status) && req.type == kIntCountQuery)) {
    req.Build(call.data, layout);
    call.information = size;
  }
  return status;
}

// ---- id 5

NTSTATUS DmaCall(PropertyCall& call, bool to_board) {
  // The get handler calls this with to_board false and the set handler with true. kDmaEngineLock
  // is refused before the started check and before any engine is picked.
  DmaTransferRequest req;
  NTSTATUS status = ReadDmaTransferRecord(call, &req);
  if (!NT_SUCCESS(status)) return status;
  if (req.engine == kDmaEngineLock) return STATUS_INSUFFICIENT_RESOURCES;
  if (!call.device->IsStarted()) return STATUS_DEVICE_NOT_READY;
  ULONG engine = 0;
  status = PickDmaEngineWithStatus(call.device, req.engine, &engine);
  if (!NT_SUCCESS(status)) return status;
  return UserDmaTransfer(call.device, engine, req, to_board);
}

// ---- ids 6-9

NTSTATUS AutoCirculateControlCall(PropertyCall& call) {
  AutoCirculateControlRequest req;
  if (!AutoCirculateControlRequest::Parse(call.property, RecordLayout::k64Bit, &req)) return STATUS_INVALID_PARAMETER;
  if (!call.device->IsStarted()) return STATUS_DEVICE_NOT_READY;
  return AutoCirculateControl(call.device, req);
}

// Ids 7 and 8: the record names the channel (and frame), the channel fills it in, the filled record
// is the data.
template <class Request, NTSTATUS (*Fill)(COrx2Device*, Request*)>
NTSTATUS FilledRecordCall(PropertyCall& call) {
  // Request names the record type and Fill the routine that completes it. The record is written
  // back only on success.
  Request req;
  if (!Request::Parse(call.property, RecordLayout::k64Bit, &req)) return STATUS_INVALID_PARAMETER;
  if (!call.device->IsStarted()) return STATUS_DEVICE_NOT_READY;  // both read board registers
  NTSTATUS status = Fill(call.device, &req);
  if (NT_SUCCESS(status)) {
    req.Build(call.data);
    call.information = Request::kSize;
  }
  return status;
}

NTSTATUS TransferCall(PropertyCall& call) {
  TransferAutoCirculateRequest req;
  // The data buffer must hold kOutputSize bytes, as ReadTransferRecord checks, and the status
  // block is its first kAutoCirculateTransferStatusSize bytes.
  NTSTATUS status = ReadTransferRecord(call, &req);
  if (!NT_SUCCESS(status)) return status;
  if (!call.device->IsStarted()) return STATUS_DEVICE_NOT_READY;
  status = TransferAutoCirculate(call.device, req.block, call.data.first<kAutoCirculateTransferStatusSize>());
  if (NT_SUCCESS(status)) call.information = TransferAutoCirculateRequest::kOutputSize;
  return status;
}

// ---- ids 17, 32-37

NTSTATUS ReturnWord(PropertyCall& call, ULONG value) {
  // Returns STATUS_BUFFER_TOO_SMALL for fewer than four output bytes; otherwise it stores one
  // little-endian word and reports four bytes.
  if (call.data.size() < 4) return STATUS_BUFFER_TOO_SMALL;
  PutWord(call.data, value);
  call.information = 4;
  return STATUS_SUCCESS;
}

}  // namespace

// For a 32-bit caller only the output size is checked, and it must be exact. A 64-bit caller needs
// at least the record size in both buffers.
NTSTATUS ReadDmaTransferRecord(const PropertyCall& call, DmaTransferRequest* request) {
  const RecordLayout layout = LayoutOf(call);
  const size_t size = DmaTransferRequest::Size(layout);
  if (call.caller32) {
    if (call.data.size() != size) return STATUS_NOT_SUPPORTED;
  } else if (call.property.size() < size || call.data.size() < size) {
    return STATUS_INVALID_PARAMETER;
  }
  return DmaTransferRequest::Parse(call.property, layout, request) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS ReadTransferRecord(const PropertyCall& call, TransferAutoCirculateRequest* request) {
  // Only an input of exactly the 32-bit size is taken as the 32-bit form.
  const RecordLayout layout =
      call.caller32 && call.property.size() == TransferAutoCirculateRequest::Size(RecordLayout::k32Bit)
          ? RecordLayout::k32Bit
          : RecordLayout::k64Bit;
  // The output must hold kOutputSize bytes whatever layout was chosen.
  if (call.data.size() < TransferAutoCirculateRequest::kOutputSize) return STATUS_INVALID_PARAMETER;
  return TransferAutoCirculateRequest::Parse(call.property, layout, request) ? STATUS_SUCCESS
                                                                             : STATUS_INVALID_PARAMETER;
}

ULONG ApplyReadMaskShift(ULONG word, ULONG mask, ULONG shift) {
  // Example: word 0x1234 with mask 0xF0 and shift 0xFFFFFFFF gives 0x30 >> 4 = 3; with shift 2 it
  // gives 0x30 >> 2 = 0xC. A mask of 0 or all ones returns the whole word and ignores the shift.
  // The shift is taken modulo 32.
  if (mask == 0 || mask == 0xFFFFFFFF) return word;
  word &= mask;
  if (shift != 0xFFFFFFFF) return word >> (shift & 31);
  return word >> std::countr_zero(mask);
}

ULONG AlignWriteValue(ULONG value, ULONG mask, ULONG shift) {
  // An explicit shift wins whatever the mask: value 3 with shift 8 becomes 0x300. Without a shift,
  // value 3 with mask 0xF0 is moved to the mask's lowest bit, giving 0x30.
  if (shift != 0xFFFFFFFF) return value << (shift & 31);
  // Mask 0 has no lowest bit to align to: the value is taken as it stands.
  if (mask == 0xFFFFFFFF || mask == 0 || (mask & 1)) return value;
  return value << std::countr_zero(mask);
}

NTSTATUS GetVirtualRegister(COrx2Device* d, ULONG reg, ULONG* value) {
  switch (reg) {
    case kRegRelativeVideoPlaybackDelay: *value = static_cast<ULONG>(d->requested_playback_delay); break;
    case kRegAudioRecordPinDelay: *value = d->audio_record_delay; break;
    case kRegDriverVersion:
    case kRegDriverVersion2: *value = d->DriverVersion(); break;
    case kRegAutoCirculateAudioMode: *value = d->autocirculate_audio_mode; break;
    case kRegStrictTiming: *value = d->strict_timing; break;
    case kRegInputSelect:
    case kRegSecondaryFormat:
    case kRegSDIOutput1VideoSelect:
    case kRegSDIOutput2VideoSelect:
    case kRegAnalogOutputVideoSelect:
    case kRegAnalogOutputType:
    // Indexed by distance from kRegInputSelect: kRegInputSelect reads element 0, and
    // kRegAnalogBlackLevel reads the element that matches its offset.
    case kRegAnalogBlackLevel: *value = d->second_generation_values[reg - kRegInputSelect]; break;
    case kRegAudioMultiplexor0:
    case kRegAudioMultiplexor1:
    case kRegAudioMultiplexor2: *value = d->audio_multiplexor[reg - kRegAudioMultiplexor0]; break;
    case kRegLoadedBitfileKind: *value = ReportedBitfileKind(GetLoadedBitfileKind(d)); break;
    case kRegDriverBuildDate: *value = kDriverBuildDate; break;
    case kRegZTAudioCapturePinConnected: *value = d->audio_capture_pin_connected ? 1 : 0; break;
    case kRegFreezeBitfile: *value = d->freeze_bitfile; break;
    // Any number not listed here, including all board registers, returns STATUS_INVALID_PARAMETER.
    default: return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

NTSTATUS SetVirtualRegister(COrx2Device* d, ULONG reg, ULONG value) {
  switch (reg) {
    // The word is taken as signed, so a client can ask for a negative relative delay.
    case kRegRelativeVideoPlaybackDelay: SetRelativeVideoPlaybackDelay(d, static_cast<LONG>(value)); break;
    case kRegAudioRecordPinDelay: d->audio_record_delay = value; break;
    case kRegAutoCirculateAudioMode:
      // Mode 0 releases the playback audio on the board at once.
      if (value == 0 && !d->IsStarted()) return STATUS_DEVICE_NOT_READY;
      AutoCirculateSetAudioMode(d, value);
      break;
    case kRegStrictTiming: d->strict_timing = value; break;
    case kRegInputSelect:
    case kRegSecondaryFormat:
    case kRegSDIOutput1VideoSelect:
    case kRegSDIOutput2VideoSelect:
    case kRegAnalogOutputVideoSelect:
    case kRegAnalogOutputType:
    case kRegAnalogBlackLevel: d->second_generation_values[reg - kRegInputSelect] = value; break;
    case kRegSwitchBitfile:
      // Loading a bitfile needs a started board. A failed download returns STATUS_UNSUCCESSFUL and
      // leaves the other virtual registers unchanged.
      if (!d->IsStarted()) return STATUS_DEVICE_NOT_READY;
      if (!DownloadBitFileOfType(d, value)) return STATUS_UNSUCCESSFUL;
      break;
    case kRegZTAudioCapturePinConnected:
      DriverLog(kLogLevel1, kLogPrefixTrace, "RyxCustomPropsSetHandler -- kRegZTAudioCapturePinConnected\r\n");
      d->audio_capture_pin_connected = value != 0 ? 1 : 0;
      break;
    case kRegFreezeBitfile: d->freeze_bitfile = value; break;
    default: return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ServeCustomGet(PropertyCall& call) {
  // information is reset first, so a failing server reports no bytes unless it set them itself.
  call.information = 0;
  COrx2Device* d = call.device;
  switch (call.id) {
    case kPropRegister: return RegisterGet(call);
    case kPropDebugLevel: return ReturnWord(call, GetDebugLevel());
    case kPropMapMemory: return MapMemoryCall(call, true);
    case kPropInterruptEnable: return InterruptEnableCall(call, true);
    case kPropSubscribe:
    case kPropSubscribeByHandle: return SubscriptionCall(call, true);
    case kPropDmaTransfer: return DmaCall(call, false);
    case kPropAutoCirculateStatus:
      return FilledRecordCall<AutoCirculateStatusRequest, AutoCirculateGetStatus>(call);
    case kPropAutoCirculateFrameStamp: return FilledRecordCall<FrameStampRequest, AutoCirculateGetFrameStamp>(call);
    case kPropTransferAutoCirculate: return TransferCall(call);
    case kPropBitFileInformation:
      if (call.data.size() < BitFileInfoRequest::kSize) return STATUS_BUFFER_TOO_SMALL;
      // memmove keeps the header copy correct when the property and data buffers overlap. The
      // saved bitfile info then follows at kInfoOffset.
      std::memmove(call.data.data(), call.property.data(), kPropertyHeaderSize);
      std::memcpy(call.data.data() + BitFileInfoRequest::kInfoOffset, d->bitfile_info.data(), BitFileInfo::kSize);
      call.information = BitFileInfoRequest::kSize;
      return STATUS_SUCCESS;
    case kPropLoadedBitfileKind: return ReturnWord(call, ReportedBitfileKind(GetLoadedBitfileKind(d)));
    case kPropReloadHDFirmware:
    case kPropReloadSDFirmware: {
      if (!d->IsStarted()) return STATUS_DEVICE_NOT_READY;
      // Requires a started device, and returns 1 when the reload succeeded, 0 otherwise.
      const bool reloaded = call.id == kPropReloadHDFirmware ? ReloadHDFirmware(d) : ReloadSDFirmware(d);
      return ReturnWord(call, reloaded ? 1 : 0);
    }
    case kPropVideoCapturePinConnected: {
      ULONG v = d->video_capture_pin_connected ? 1 : 0;
      DriverLog(kLogLevel1, kLogPrefixTrace, "%u ZT_VideoCapturePinConnected ==\r\n", v);
      return ReturnWord(call, v);
    }
    case kPropAudioCapturePinConnected: {
      ULONG v = d->audio_capture_pin_connected ? 1 : 0;
      DriverLog(kLogLevel1, kLogPrefixTrace, "Get ZT_AudioCapturePinConnected == %u\r\n", v);
      return ReturnWord(call, v);
    }
    case kPropAudioMultiplexorZero: {
      ULONG v = d->audio_multiplexor[0];
      DriverLog(kLogLevel1, kLogPrefixTrace, "Get ZT_AudioMultiplexorZero == %u\r\n", v);
      return ReturnWord(call, v);
    }
    default: return STATUS_NOT_SUPPORTED;  // 6, 10 and ids outside the set
  }
}

NTSTATUS ServeCustomSet(PropertyCall& call) {
  call.information = 0;
  COrx2Device* d = call.device;
  DriverLog(kLogLevel1, kLogPrefixTrace, "RyxCustomPropsSetHandler\r\n");
  switch (call.id) {
    case kPropRegister: return RegisterSet(call);
    case kPropDebugLevel:
      if (call.data.size() < 4) return STATUS_BUFFER_TOO_SMALL;
      return SetDebugLevel(GetWord(call.data)) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    case kPropMapMemory: return MapMemoryCall(call, false);
    case kPropInterruptEnable: return InterruptEnableCall(call, false);
    case kPropSubscribe:
    case kPropSubscribeByHandle: return SubscriptionCall(call, false);
    case kPropDmaTransfer: return DmaCall(call, true);
    case kPropAutoCirculateControl: return AutoCirculateControlCall(call);
    case kPropLogDirective:
      if (call.data.size() < kLogDirectiveTextSize) return STATUS_BUFFER_TOO_SMALL;
      return LogDirective(call.data.first(kLogDirectiveTextSize));
    case kPropBitFileInformation:
      // On set, the info is read from the property buffer, so only that buffer's size is checked.
      if (call.property.size() < BitFileInfoRequest::kSize) return STATUS_BUFFER_TOO_SMALL;
      std::memcpy(d->bitfile_info.data(), call.property.data() + BitFileInfoRequest::kInfoOffset, BitFileInfo::kSize);
      return STATUS_SUCCESS;
    case kPropVideoCapturePinConnected:
      if (call.data.size() < 4) return STATUS_BUFFER_TOO_SMALL;
      d->video_capture_pin_connected = GetWord(call.data) != 0 ? 1 : 0;
      return STATUS_SUCCESS;
    case kPropAudioCapturePinConnected: {
      if (call.data.size() < 4) return STATUS_BUFFER_TOO_SMALL;
      ULONG v = GetWord(call.data);
      DriverLog(kLogLevel1, kLogPrefixTrace, "Set ZT_AudioCapturePinConnected == %u\r\n", v);
      d->audio_capture_pin_connected = v != 0 ? 1 : 0;
      return STATUS_SUCCESS;
    }
    case kPropAudioMultiplexorZero: {
      if (call.data.size() < 4) return STATUS_BUFFER_TOO_SMALL;
      ULONG v = GetWord(call.data);
      DriverLog(kLogLevel1, kLogPrefixTrace, "Set ZT_AudioMultiplexorZero == %u\r\n", v);
      // The value goes to the board at once; a stopped device has no register window to take it.
      if (!d->IsStarted()) return STATUS_DEVICE_NOT_READY;
      d->audio_multiplexor[0] = v;
      ApplyAudioMultiplexor(d, 0, v);
      return STATUS_SUCCESS;
    }
    default: return STATUS_NOT_SUPPORTED;  // 7, 8, 9, 32, 33, 34 and ids outside the set
  }
}

// The property span runs from the request header over the whole input buffer length. A null Data
// becomes an empty span, so a size check then rejects it. A filter without a context is treated as
// a capture filter.
NTSTATUS PreparePropertyCall(PIRP Irp, PKSIDENTIFIER Request, PVOID Data, PropertyCall* call) {
  PKSFILTER filter = KsGetFilterFromIrp(Irp);
  if (!filter) return STATUS_NO_SUCH_DEVICE;
  COrx2Device* device = DeviceFromKsDevice(KsFilterGetDevice(filter));
  if (!device) return STATUS_NO_SUCH_DEVICE;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  call->device = device;
  call->id = Request->Id;
  call->property = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(Request),
                                            stack->Parameters.DeviceIoControl.InputBufferLength);
  call->data = Data ? std::span<uint8_t>(static_cast<uint8_t*>(Data), stack->Parameters.DeviceIoControl.OutputBufferLength)
                    : std::span<uint8_t>();
  call->caller32 = IoIs32bitProcess(Irp) != FALSE;
  auto* context = static_cast<VideoFilterContext*>(filter->Context);
  call->filter_kind = context ? context->kind : kFilterKindCapture;
  call->information = 0;
  return STATUS_SUCCESS;
}

namespace {
template <NTSTATUS (*Serve)(PropertyCall&)>
NTSTATUS Dispatch(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
  PropertyCall call;
  NTSTATUS status = PreparePropertyCall(Irp, Request, Data, &call);
  if (NT_SUCCESS(status)) status = Serve(call);
  Irp->IoStatus.Information = call.information;
  return status;
}
}  // namespace

NTSTATUS RyxCustomPropsGetHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
  return Dispatch<ServeCustomGet>(Irp, Request, Data);
}
NTSTATUS RyxCustomPropsSetHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
  return Dispatch<ServeCustomSet>(Irp, Request, Data);
}
NTSTATUS VideoControlGetHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
  return Dispatch<ServeVideoControlGet>(Irp, Request, Data);
}
NTSTATUS VideoControlSetHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
  return Dispatch<ServeVideoControlSet>(Irp, Request, Data);
}
NTSTATUS RenderControlGetHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
  return Dispatch<ServeRenderControlGet>(Irp, Request, Data);
}
NTSTATUS RenderControlSetHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
  return Dispatch<ServeRenderControlSet>(Irp, Request, Data);
}
