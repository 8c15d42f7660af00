// The driver's end of RyxCustomProps and of the video filters' video-control and render-control sets.
#pragma once

#include <span>

#include "devlib/RyxCustomProps.h"
#include "nt/ks.h"
#include "windriver/device.h"

extern const GUID kRyxCustomPropsGuid;
extern const GUID kVideoControlSetGuid;
extern const GUID kRenderControlSetGuid;
extern const GUID kRenderEventSetGuid;

NTSTATUS RyxCustomPropsGetHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);
NTSTATUS RyxCustomPropsSetHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);

NTSTATUS VideoControlGetHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);
NTSTATUS VideoControlSetHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);
NTSTATUS RenderControlGetHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);
NTSTATUS RenderControlSetHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);

// The property table both video filters carry.
const KSAUTOMATION_TABLE* GetVideoFilterAutomationTable();

// Virtual registers (numbers 10000 and up), by themselves.
NTSTATUS GetVirtualRegister(COrx2Device* device, ULONG reg, ULONG* value);
NTSTATUS SetVirtualRegister(COrx2Device* device, ULONG reg, ULONG value);

// Register field rules of id 0: what a GET returns of a register word, and how a SET aligns its value.
ULONG ApplyReadMaskShift(ULONG word, ULONG mask, ULONG shift);
// Returns the value to store with the (possibly moved) mask, for new = (old AND NOT mask) OR value.
ULONG AlignWriteValue(ULONG value, ULONG mask, ULONG shift);

// A filter instance's context: the filter and its kind.
struct VideoFilterContext {
  PKSFILTER filter;
  ULONG kind;  // 0 capture, 1 render
  // The device's open filters, with the client process that opened each (autocirculate.h): the first
  // filter of each process is in the device's list of processes (`process_link`, `leads` set), and every
  // filter is in a ring with the other filters of its process (`same_process`).
  COrx2Device* device;
  LONGLONG process;
  LIST_ENTRY process_link;
  LIST_ENTRY same_process;
  BOOLEAN leads;
};
inline constexpr ULONG kFilterKindCapture = 0;
inline constexpr ULONG kFilterKindRender = 1;

// One property request as the handlers serve it, apart from the IRP: the property (input) buffer, the
// data (output) buffer, the caller's width and the filter kind. `information` is the returned count.
struct PropertyCall {
  COrx2Device* device = nullptr;
  ULONG id = 0;
  std::span<const uint8_t> property;
  std::span<uint8_t> data;
  bool caller32 = false;
  ULONG filter_kind = kFilterKindCapture;
  ULONG_PTR information = 0;
};

NTSTATUS ServeCustomGet(PropertyCall& call);
NTSTATUS ServeCustomSet(PropertyCall& call);
NTSTATUS ServeVideoControlGet(PropertyCall& call);
NTSTATUS ServeVideoControlSet(PropertyCall& call);
NTSTATUS ServeRenderControlGet(PropertyCall& call);
NTSTATUS ServeRenderControlSet(PropertyCall& call);

// The converted (64-bit) records of ids 5 and 9 as the handlers hand them on; the length checks decide
// first (STATUS_NOT_SUPPORTED / STATUS_INVALID_PARAMETER as the handlers answer).
NTSTATUS ReadDmaTransferRecord(const PropertyCall& call, DmaTransferRequest* request);
NTSTATUS ReadTransferRecord(const PropertyCall& call, TransferAutoCirculateRequest* request);

// Builds the call of an IRP: STATUS_NO_SUCH_DEVICE when the request has no filter or device.
NTSTATUS PreparePropertyCall(PIRP Irp, PKSIDENTIFIER Request, PVOID Data, PropertyCall* call);
