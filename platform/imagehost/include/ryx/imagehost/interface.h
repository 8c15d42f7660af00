// The image editor's plug-in interface on this platform: what a host passes to an acquire or export module and
// what the module hands back. A module exports one entry point,
//
//   extern "C" void ENTRYPOINT(int16_t selector, void* parameterBlock, intptr_t* data, int16_t* result);
//
// and the host calls it with a selector, the parameter block of the module's kind (an AboutRecord for the
// about selector), the module's own data slot (kept by the host between calls, zero at the first call) and a
// place for the result code. Everything here is plain data and C function pointers: host and module share a
// process, not a compiler's class layout.
//
// Every parameter block starts with its size in bytes, so that a module can refuse a block too short for the
// fields it uses. Rectangles are top, left, bottom, right; bottom and right are exclusive.
#pragma once

#include <cstdint>

namespace imagehost {

// Four-character codes as 32-bit values, the first character in the top byte ("8BIM" = 0x3842494D). Stored
// little-endian in resources, so "8BIM" lies in a file as the bytes "MIB8".
constexpr uint32_t FourCC(const char (&code)[5]) {
  return (uint32_t{static_cast<uint8_t>(code[0])} << 24) | (uint32_t{static_cast<uint8_t>(code[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(code[2])} << 8) | uint32_t{static_cast<uint8_t>(code[3])};
}

// ---- result codes (16-bit)
using HostError = int16_t;
constexpr HostError kNoError = 0;
constexpr HostError kUserCancelled = -128;      // also: a required host suite is missing
constexpr HostError kOutOfMemory = -108;
constexpr HostError kNullHandle = -109;
constexpr HostError kBadParameter = -50;        // the host refuses what a module handed it
constexpr HostError kWrongType = -1700;         // a descriptor getter on an item of another type
constexpr HostError kParameterMissing = -1715;  // a descriptor lacked a key its reader expected
constexpr HostError kAcquireBadParameters = -30000;
constexpr HostError kExportBadParameters = -30200;
constexpr HostError kErrorAlreadyShown = 16990;  // positive: the module has shown its own error box

// ---- selectors
enum AcquireSelector : int16_t {
  kAcquireAbout = 0,
  kAcquireStart = 1,
  kAcquireContinue = 2,
  kAcquireFinish = 3,
  kAcquirePrepare = 4,
  kAcquireFinalize = 5,
};
enum ExportSelector : int16_t {
  kExportAbout = 0,
  kExportStart = 1,
  kExportContinue = 2,
  kExportFinish = 3,
  kExportPrepare = 4,
};

// ---- basic types
using Fixed = int32_t;  // 16.16
struct HostRect {
  int16_t top = 0;
  int16_t left = 0;
  int16_t bottom = 0;
  int16_t right = 0;
};
struct ImageSize {
  int16_t rows = 0;
  int16_t columns = 0;
};
constexpr int16_t kImageModeGrayScale = 1;
constexpr int16_t kImageModeIndexed = 2;
constexpr int16_t kImageModeRGB = 3;
constexpr int16_t kImageModeCMYK = 4;

// A host handle: a block of memory the host owns, reached through the handle suite.
struct HandleBlock;
using Handle = HandleBlock*;
// A pixel buffer of the buffer suite.
struct BufferBlock;
using BufferID = BufferBlock*;
// Descriptor readers and writers of the descriptor suite.
struct ReadDescriptor;
struct WriteDescriptor;
using ReadToken = ReadDescriptor*;
using WriteToken = WriteDescriptor*;
using DescriptorKey = uint32_t;
using DescriptorType = uint32_t;
using DescriptorClass = uint32_t;
using DescriptorEnum = uint32_t;
using DescriptorUnit = uint32_t;

// What platformData points to: the host's main window first.
struct PlatformData {
  void* hwnd = nullptr;
};

// ---- buffer suite: memory for pixel lines
constexpr int16_t kBufferProcsVersion = 2;
constexpr int16_t kBufferProcsCount = 5;
struct BufferProcs {
  int16_t bufferProcsVersion = kBufferProcsVersion;
  int16_t numBufferProcs = kBufferProcsCount;
  HostError (*allocateProc)(int32_t size, BufferID* buffer) = nullptr;
  void* (*lockProc)(BufferID buffer, uint8_t moveHigh) = nullptr;
  void (*unlockProc)(BufferID buffer) = nullptr;
  void (*freeProc)(BufferID buffer) = nullptr;
  int32_t (*spaceProc)() = nullptr;
};

// ---- handle suite
constexpr int16_t kHandleProcsVersion = 1;
constexpr int16_t kHandleProcsCount = 7;
struct HandleProcs {
  int16_t handleProcsVersion = kHandleProcsVersion;
  int16_t numHandleProcs = kHandleProcsCount;
  Handle (*newProc)(int32_t size) = nullptr;
  void (*disposeProc)(Handle handle) = nullptr;
  int32_t (*getSizeProc)(Handle handle) = nullptr;
  HostError (*setSizeProc)(Handle handle, int32_t size) = nullptr;
  void* (*lockProc)(Handle handle, uint8_t moveHigh) = nullptr;
  void (*unlockProc)(Handle handle) = nullptr;
  void (*recoverSpaceProc)(int32_t size) = nullptr;
};

// ---- descriptor suite: the parameters a module records for the host's actions and reads back on replay.
// A descriptor is an ordered list of items, each a key and a typed value; an object item holds a descriptor
// of its own. getKeyProc moves to the next item and tells its key; a getter reads the item getKeyProc moved
// to, or the next item when the last one was already read (so the objects after a count item can be read one
// after another).
constexpr DescriptorType kTypeInteger = FourCC("long");
constexpr DescriptorType kTypeFloat = FourCC("doub");
constexpr DescriptorType kTypeUnitFloat = FourCC("UntF");
constexpr DescriptorType kTypeBoolean = FourCC("bool");
constexpr DescriptorType kTypeText = FourCC("TEXT");
constexpr DescriptorType kTypeAlias = FourCC("alis");
constexpr DescriptorType kTypeEnumerated = FourCC("enum");
constexpr DescriptorType kTypeClass = FourCC("type");
constexpr DescriptorType kTypeReference = FourCC("obj ");
constexpr DescriptorType kTypeObject = FourCC("Objc");
constexpr DescriptorType kTypeCount = FourCC("cnt#");

constexpr int16_t kReadDescriptorProcsVersion = 0;
constexpr int16_t kReadDescriptorProcsCount = 18;
struct ReadDescriptorProcs {
  int16_t readDescriptorProcsVersion = kReadDescriptorProcsVersion;
  int16_t numReadDescriptorProcs = kReadDescriptorProcsCount;
  // keys: the keys the reader expects, ending with 0 (may be null); closing reports kParameterMissing when
  // one of them never came.
  ReadToken (*openReadDescriptorProc)(Handle descriptor, const DescriptorKey* keys) = nullptr;
  HostError (*closeReadDescriptorProc)(ReadToken token) = nullptr;
  uint8_t (*getKeyProc)(ReadToken token, DescriptorKey* key, DescriptorType* type, int32_t* flags) = nullptr;
  HostError (*getIntegerProc)(ReadToken token, int32_t* value) = nullptr;
  HostError (*getFloatProc)(ReadToken token, double* value) = nullptr;
  HostError (*getUnitFloatProc)(ReadToken token, DescriptorUnit* unit, double* value) = nullptr;
  HostError (*getBooleanProc)(ReadToken token, uint8_t* value) = nullptr;
  HostError (*getTextProc)(ReadToken token, Handle* text) = nullptr;
  HostError (*getAliasProc)(ReadToken token, Handle* alias) = nullptr;
  HostError (*getEnumeratedProc)(ReadToken token, DescriptorEnum* value) = nullptr;
  HostError (*getClassProc)(ReadToken token, DescriptorType* type) = nullptr;
  HostError (*getSimpleReferenceProc)(ReadToken token, Handle* reference) = nullptr;
  // cls: in, the class the module expects (unchecked); out, the object's class. object: a new descriptor
  // handle the module releases.
  HostError (*getObjectProc)(ReadToken token, DescriptorClass* cls, Handle* object) = nullptr;
  HostError (*getCountProc)(ReadToken token, uint32_t* count) = nullptr;
  // value: a length-prefixed string of up to 255 characters (256 bytes).
  HostError (*getStringProc)(ReadToken token, uint8_t* value) = nullptr;
  HostError (*getPinnedIntegerProc)(ReadToken token, int32_t min, int32_t max, int32_t* value) = nullptr;
  HostError (*getPinnedFloatProc)(ReadToken token, const double* min, const double* max, double* value) = nullptr;
  HostError (*getPinnedUnitFloatProc)(ReadToken token, const double* min, const double* max, DescriptorUnit* unit,
                                      double* value) = nullptr;
};

constexpr int16_t kWriteDescriptorProcsVersion = 0;
constexpr int16_t kWriteDescriptorProcsCount = 16;
struct WriteDescriptorProcs {
  int16_t writeDescriptorProcsVersion = kWriteDescriptorProcsVersion;
  int16_t numWriteDescriptorProcs = kWriteDescriptorProcsCount;
  WriteToken (*openWriteDescriptorProc)() = nullptr;
  // Ends the writer; *descriptor receives a new handle holding what was written.
  HostError (*closeWriteDescriptorProc)(WriteToken token, Handle* descriptor) = nullptr;
  HostError (*putIntegerProc)(WriteToken token, DescriptorKey key, int32_t value) = nullptr;
  HostError (*putFloatProc)(WriteToken token, DescriptorKey key, const double* value) = nullptr;
  HostError (*putUnitFloatProc)(WriteToken token, DescriptorKey key, DescriptorUnit unit, const double* value) =
      nullptr;
  HostError (*putBooleanProc)(WriteToken token, DescriptorKey key, uint8_t value) = nullptr;
  HostError (*putTextProc)(WriteToken token, DescriptorKey key, Handle text) = nullptr;
  HostError (*putAliasProc)(WriteToken token, DescriptorKey key, Handle alias) = nullptr;
  HostError (*putEnumeratedProc)(WriteToken token, DescriptorKey key, DescriptorType type, DescriptorEnum value) =
      nullptr;
  HostError (*putClassProc)(WriteToken token, DescriptorKey key, DescriptorType type) = nullptr;
  HostError (*putSimpleReferenceProc)(WriteToken token, DescriptorKey key, Handle reference) = nullptr;
  // Copies the descriptor in `object` into the item; the caller keeps and releases its handle.
  HostError (*putObjectProc)(WriteToken token, DescriptorKey key, DescriptorClass cls, Handle object) = nullptr;
  HostError (*putCountProc)(WriteToken token, DescriptorKey key, uint32_t count) = nullptr;
  // value: a length-prefixed string.
  HostError (*putStringProc)(WriteToken token, DescriptorKey key, const uint8_t* value) = nullptr;
  HostError (*putScopedClassProc)(WriteToken token, DescriptorKey key, DescriptorType type) = nullptr;
  HostError (*putScopedObjectProc)(WriteToken token, DescriptorKey key, DescriptorClass cls, Handle object) =
      nullptr;
};

// playInfo: whether the module is to show its dialog when an action plays it back.
constexpr int16_t kPlayDialogOptional = 0;
constexpr int16_t kPlayDialogDisplay = 1;
constexpr int16_t kPlayDialogSilent = 2;
// recordInfo: how the host is to treat the dialog when the recorded action plays.
constexpr int16_t kRecordDialogOptional = 0;
constexpr int16_t kRecordDialogRequired = 1;
constexpr int16_t kRecordDialogNone = 2;

constexpr int16_t kDescriptorParametersVersion = 0;
struct DescriptorParameters {
  int16_t descriptorParametersVersion = kDescriptorParametersVersion;
  int16_t playInfo = kPlayDialogDisplay;
  int16_t recordInfo = kRecordDialogOptional;
  Handle descriptor = nullptr;  // the recorded parameters: given to the module on replay, set by it on recording
  WriteDescriptorProcs* writeDescriptorProcs = nullptr;
  ReadDescriptorProcs* readDescriptorProcs = nullptr;
};

// The host's per-call progress function: for acquire, it takes the rows described by data, theRect, loPlane,
// hiPlane, colBytes, rowBytes and planeBytes; for export it fills data with the rows of theRect.
using AdvanceStateProc = HostError (*)();

// ---- parameter blocks
struct AboutRecord {
  int32_t recordSize = sizeof(AboutRecord);
  PlatformData* platformData = nullptr;
};

// Rows go to the host through data, theRect, loPlane..hiPlane, colBytes (between pixels), rowBytes (between
// rows) and planeBytes (between planes); data null and an empty theRect tell the host the image is complete.
struct AcquireRecord {
  int32_t recordSize = sizeof(AcquireRecord);
  int32_t maxData = 0;  // bytes the module may keep; the host's offer
  int16_t imageMode = 0;
  ImageSize imageSize;
  int16_t depth = 0;
  int16_t planes = 0;
  Fixed imageHRes = 0;
  Fixed imageVRes = 0;
  void* data = nullptr;
  HostRect theRect;
  int16_t loPlane = 0;
  int16_t hiPlane = 0;
  int16_t colBytes = 0;
  int32_t rowBytes = 0;
  int32_t planeBytes = 0;
  uint8_t rowsAccepted = 0;  // the host sets it when it took rows; the module clears it before each delivery
  uint8_t acquireAgain = 0;  // the module asks for another start after finish
  uint8_t canFinalize = 0;   // the host calls finalize after the last acquisition when asked
  uint8_t wantFinalize = 0;  // the module asks for finalize
  PlatformData* platformData = nullptr;
  BufferProcs* bufferProcs = nullptr;
  HandleProcs* handleProcs = nullptr;
  AdvanceStateProc advanceState = nullptr;
  DescriptorParameters* descriptorParameters = nullptr;
};

// The host fills data with the rows of theRect, planes loPlane..hiPlane interleaved (colBytes per pixel,
// rowBytes per row), at each advanceState.
struct ExportRecord {
  int32_t recordSize = sizeof(ExportRecord);
  int32_t maxData = 0;
  int16_t imageMode = 0;
  ImageSize imageSize;
  int16_t depth = 0;
  int16_t planes = 0;
  Fixed imageHRes = 0;
  Fixed imageVRes = 0;
  HostRect selectBBox;  // the selection's bounding rectangle; empty when nothing is selected
  void* data = nullptr;
  HostRect theRect;
  int16_t loPlane = 0;
  int16_t hiPlane = 0;
  int16_t colBytes = 0;
  int32_t rowBytes = 0;
  int32_t planeBytes = 0;
  PlatformData* platformData = nullptr;
  BufferProcs* bufferProcs = nullptr;
  HandleProcs* handleProcs = nullptr;
  AdvanceStateProc advanceState = nullptr;
  DescriptorParameters* descriptorParameters = nullptr;
};

// The entry point every module exports under this name.
using EntryPoint = void (*)(int16_t selector, void* parameterBlock, intptr_t* data, int16_t* result);
constexpr const char* kEntryPointName = "ENTRYPOINT";

}  // namespace imagehost
