/*
 * Implements the shared plug-in layer. Each buffer wrapper checks its suite first, and on an
 * unusable suite it does nothing or returns an error instead of calling through. Emulated handles
 * are two global memory blocks that stay locked for their whole life and are recorded in one
 * module-wide set, which IsEmuHandle, EmuHandleData, EmuHandleFree and HandleRelease all consult;
 * the last result of the emulated-handle calls lives in one module-wide variable. Alerts load
 * their text from the module's string table, expand caret placeholders and show a message box. The
 * rest are small wrappers over dialog messages, plus fixed-point and rectangle helpers.
 */
#include "pihost/PluginUtilities.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "ryx/clipboard.h"
#include "ryx/win32.h"
#include "ryx/winuser.h"

namespace pihost {
namespace {

using namespace imagehost;

constexpr uint32_t kEmuMarker = 0x464F544F;  // "FOTO", lying in memory as "OTOF"
constexpr size_t kPStrMax = 254;

// The master block. On a 32-bit system the pointer and the marker are its first 8 bytes; the two memory
// handles follow so that the blocks can be freed again.
struct EmuMaster {
  void* data;
  uint32_t marker;
  HGLOBAL dataMemory;
  HGLOBAL masterMemory;
};

// Last result of EmuHandleNew or EmuHandleFree, read back by EmuHandleLastError; IsEmuHandle and
// EmuHandleData leave it unchanged.
HostError g_emuError = kNoError;

// The handles this module made and has not freed: only these are its to free.
std::set<Handle>& EmuHandles() {
  // A function-local static, so the set is built on first use whatever order the globals are
  // initialised in.
  static std::set<Handle> handles;
  return handles;
}

// Appended after the module's own strings by MakeResourceTable; the ^0, ^1 and ^2 in the alerts
// are filled by ExpandCaretPlaceholders.
constexpr StringEntry kSharedStrings[] = {
    {1, "Ryx Video Orx Export Plug-in"},
    {16020, "Orx Board Not Found or Driver Not Loaded"},
    {16021, "You Need 2 Orx Cards to Support the Alpha Channel"},
    {16022, "The Orx Board's Video Format Cannot Be Used"},
    {16023, "This board model is not supported by the plug-in"},
    {16990, "An integer is required between ^1 and ^2."},
    {16991, "A decimal number is required between ^1 and ^2."},
    {16992, "This plug-in requires Adobe Photoshop\xC2\xAE ^1 or later functionality."},
    {16993, "This plug-in is incompatible with this version of the host program."},
    {16994, "the required suite '^0' is unavailable"},
};

}  // namespace

ryx::user::ResourceTable MakeResourceTable(std::vector<ryx::user::DialogResource> dialogs) {
  ryx::user::ResourceTable table;
  table.dialogs = std::move(dialogs);
  // The module's strings go first; duplicate ids between the two lists are not filtered out here.
  for (const StringEntry& s : ModuleStrings()) table.strings.push_back({s.id, s.text});
  for (const StringEntry& s : kSharedStrings) table.strings.push_back({s.id, s.text});
  return table;
}

int LoadModuleString(unsigned id, char* buffer, int max) {
  if (!buffer || max <= 0) return 0;
  // Emptied first so a failed load still leaves an empty string; std::max turns any negative
  // result from LoadStringA into 0.
  buffer[0] = '\0';
  return std::max(LoadStringA(ModuleInstance(), id, buffer, max), 0);
}

// ---- suite tests

bool CheckAdvanceStateSuite(AdvanceStateProc advanceState) { return advanceState != nullptr; }

bool CheckBufferSuite(const BufferProcs* procs, bool* tooNew) {
  // Set even when the check fails, so RequireBufferSuite can tell a newer suite from a missing or
  // older one: a version above kBufferProcsVersion gives true, a null table or a lower version
  // gives false.
  if (tooNew) *tooNew = procs && procs->bufferProcsVersion > kBufferProcsVersion;
  // Requires an exact version match, at least the expected procedure count, and each of the five
  // listed procedures to be non-null.
  return procs && procs->bufferProcsVersion == kBufferProcsVersion && procs->numBufferProcs >= kBufferProcsCount &&
         procs->allocateProc && procs->lockProc && procs->unlockProc && procs->freeProc && procs->spaceProc;
}

bool CheckHandleSuite(const HandleProcs* procs) {
  // Same pattern as the buffer check: exact version, enough procedures, and the four procedures
  // used here all present.
  return procs && procs->handleProcsVersion == kHandleProcsVersion && procs->numHandleProcs >= kHandleProcsCount &&
         procs->newProc && procs->disposeProc && procs->getSizeProc && procs->setSizeProc;
}

bool CheckDescriptorSuite(const DescriptorParameters* params) {
  // Versions and counts are checked before any procedure pointer is read, so pointer fields are
  // only read from tables that claim to hold them.
  if (!params || params->descriptorParametersVersion != kDescriptorParametersVersion) return false;
  const ReadDescriptorProcs* r = params->readDescriptorProcs;
  const WriteDescriptorProcs* w = params->writeDescriptorProcs;
  if (!r || r->readDescriptorProcsVersion != kReadDescriptorProcsVersion ||
      r->numReadDescriptorProcs < kReadDescriptorProcsCount) {
    return false;
  }
  if (!w || w->writeDescriptorProcsVersion != kWriteDescriptorProcsVersion ||
      w->numWriteDescriptorProcs < kWriteDescriptorProcsCount) {
    return false;
  }
  const bool reads = r->openReadDescriptorProc && r->closeReadDescriptorProc && r->getKeyProc && r->getIntegerProc &&
                     r->getFloatProc && r->getUnitFloatProc && r->getBooleanProc && r->getTextProc &&
                     r->getAliasProc && r->getEnumeratedProc && r->getClassProc && r->getSimpleReferenceProc &&
                     r->getObjectProc && r->getCountProc && r->getStringProc && r->getPinnedIntegerProc &&
                     r->getPinnedFloatProc && r->getPinnedUnitFloatProc;
  // The writers are called without further checks, so a counted but missing one makes the suite unusable.
  const bool writes = w->openWriteDescriptorProc && w->closeWriteDescriptorProc && w->putIntegerProc &&
                      w->putFloatProc && w->putUnitFloatProc && w->putBooleanProc && w->putTextProc &&
                      w->putAliasProc && w->putEnumeratedProc && w->putClassProc && w->putSimpleReferenceProc &&
                      w->putObjectProc && w->putCountProc && w->putStringProc && w->putScopedClassProc &&
                      w->putScopedObjectProc;
  return reads && writes;
}

bool RequireAdvanceStateSuite(AdvanceStateProc advanceState) {
  if (CheckAdvanceStateSuite(advanceState)) return true;
  // No owner window is known here, so the alert is unowned; ^1 in the text becomes the host
  // version passed.
  ShowCaretAlert(nullptr, true, kStringRequiresHost, "3.0", nullptr);
  return false;
}

bool RequireBufferSuite(const BufferProcs* procs) {
  bool tooNew = false;
  if (CheckBufferSuite(procs, &tooNew)) return true;
  // A newer suite version gets the incompatible-host alert; a missing, older or incomplete suite
  // gets the requires-host alert naming 2.5.
  if (tooNew) {
    ShowCaretAlert(nullptr, true, kStringIncompatibleHost, nullptr, nullptr);
  } else {
    ShowCaretAlert(nullptr, true, kStringRequiresHost, "2.5", nullptr);
  }
  return false;
}

// ---- buffers

HostError BufferNew(const BufferProcs* procs, int32_t size, BufferID* buffer) {
  // The output is cleared first so any failure leaves a null buffer behind; a null output pointer
  // and an unusable suite both report out of memory.
  if (buffer) *buffer = nullptr;
  if (!buffer || !CheckBufferSuite(procs)) return kOutOfMemory;
  return procs->allocateProc(size, buffer);
}

void* BufferAccess(const BufferProcs* procs, BufferID buffer) {
  // Locks with a second argument of 0; a null buffer or an unusable suite yields null without
  // calling the host.
  return CheckBufferSuite(procs) && buffer ? procs->lockProc(buffer, 0) : nullptr;
}

void BufferRelease(const BufferProcs* procs, BufferID buffer) {
  // Nothing is called for a null buffer or an unusable suite.
  if (CheckBufferSuite(procs) && buffer) procs->freeProc(buffer);
}

// ---- handles

Handle EmuHandleNew(int32_t size) {
  g_emuError = kNoError;
  // A negative size fails before anything is allocated and reports out of memory. GHND gives a
  // moveable, zero-filled block; it is locked at once and stays locked until EmuHandleFree, so its
  // address can serve as the handle.
  HGLOBAL masterMemory = size >= 0 ? GlobalAlloc(GHND, sizeof(EmuMaster)) : nullptr;
  auto* master = masterMemory ? static_cast<EmuMaster*>(GlobalLock(masterMemory)) : nullptr;
  if (!master) {
    if (masterMemory) GlobalFree(masterMemory);
    g_emuError = kOutOfMemory;
    return nullptr;
  }
  HGLOBAL dataMemory = GlobalAlloc(GHND, static_cast<SIZE_T>(size));
  void* data = dataMemory ? GlobalLock(dataMemory) : nullptr;
  // On this failure the master block is unlocked and freed again, so nothing is left allocated.
  if (!data) {
    if (dataMemory) GlobalFree(dataMemory);
    GlobalUnlock(masterMemory);
    GlobalFree(masterMemory);
    g_emuError = kOutOfMemory;
    return nullptr;
  }
  master->data = data;
  master->marker = kEmuMarker;
  master->dataMemory = dataMemory;
  master->masterMemory = masterMemory;
  // The handle is the master block's own address, so the host's slot can carry it and
  // EmuHandleData reads the data pointer straight from it.
  auto handle = reinterpret_cast<Handle>(master);
  EmuHandles().insert(handle);
  return handle;
}

bool IsEmuHandle(Handle handle) {
  // The set lookup comes first, so an address the module did not make is never read; the marker
  // check also rejects a master whose marker was cleared.
  return handle && EmuHandles().count(handle) && reinterpret_cast<EmuMaster*>(handle)->marker == kEmuMarker;
}

void* EmuHandleData(Handle handle) { return IsEmuHandle(handle) ? reinterpret_cast<EmuMaster*>(handle)->data : nullptr; }

HostError EmuHandleFree(Handle handle) {
  // A foreign or already freed handle sets and returns kNullHandle and touches no memory.
  if (!IsEmuHandle(handle)) return g_emuError = kNullHandle;
  EmuHandles().erase(handle);
  auto* master = reinterpret_cast<EmuMaster*>(handle);
  // Read before the unlock, because the master block that holds this value is itself about to be
  // freed.
  HGLOBAL masterMemory = master->masterMemory;
  if (master->dataMemory) {
    GlobalUnlock(master->dataMemory);
    GlobalFree(master->dataMemory);
  }
  // The marker is cleared before the block goes back to the system.
  master->marker = 0;
  GlobalUnlock(masterMemory);
  GlobalFree(masterMemory);
  return g_emuError = kNoError;
}

HostError EmuHandleLastError() { return g_emuError; }

void HandleRelease(const HandleProcs* procs, Handle handle) {
  // Module handles are recognised first, so they never reach the host's dispose procedure; a host
  // handle with no usable suite is left as it is.
  if (!handle) return;
  if (IsEmuHandle(handle)) {
    EmuHandleFree(handle);
  } else if (CheckHandleSuite(procs)) {
    procs->disposeProc(handle);
  }
}

// ---- descriptors

HostError FinishDescriptorRead(DescriptorParameters* params, const HandleProcs* procs, ReadToken* token) {
  if (!params || !token) return kBadParameter;
  HostError result = kNoError;
  // The close is skipped for a null token or an absent read table, and the result is then
  // kNoError; the descriptor is released and both are cleared either way.
  if (*token && params->readDescriptorProcs) result = params->readDescriptorProcs->closeReadDescriptorProc(*token);
  HandleRelease(procs, params->descriptor);
  params->descriptor = nullptr;
  *token = nullptr;
  return result;
}

HostError FinishDescriptorWrite(DescriptorParameters* params, const HandleProcs* procs, WriteToken* token) {
  if (!params || !token || !params->writeDescriptorProcs) return kBadParameter;
  // The descriptor passed in is released before the writer is closed. Whatever the close returns,
  // even on failure, becomes the new descriptor.
  HandleRelease(procs, params->descriptor);
  params->descriptor = nullptr;
  Handle descriptor = nullptr;
  const HostError result = params->writeDescriptorProcs->closeWriteDescriptorProc(*token, &descriptor);
  params->descriptor = descriptor;
  params->recordInfo = kRecordDialogOptional;
  *token = nullptr;
  return result;
}

HostError WriteDescriptorObject(DescriptorParameters* params, const HandleProcs* procs, WriteToken token,
                                DescriptorKey key, DescriptorClass cls, Handle* object) {
  if (!params || !params->writeDescriptorProcs || !object) return kBadParameter;
  // On failure the handle is kept, so the caller still owns it and must release it.
  const HostError result = params->writeDescriptorProcs->putObjectProc(token, key, cls, *object);
  if (result == kNoError) {
    HandleRelease(procs, *object);
    *object = nullptr;
  }
  return result;
}

bool DialogRequested(const DescriptorParameters* params) { return params && params->playInfo == kPlayDialogDisplay; }

// ---- boxes

void ShowAboutMessage(const AboutRecord* about, unsigned id) {
  char text[256] = {};
  // 61 bytes hold a caption of at most 60 characters; LoadModuleString cuts longer ones.
  char caption[61] = {};
  LoadModuleString(id, text, sizeof text);
  LoadModuleString(id + 1, caption, sizeof caption);
  HWND owner = nullptr;
  // The platform field is read only when the record is at least as large as this module's
  // AboutRecord; otherwise the box has no owner.
  if (about && about->recordSize >= static_cast<int32_t>(sizeof(AboutRecord))) owner = HostWindow(about->platformData);
  MessageBoxA(owner, text, caption, MB_ICONINFORMATION);
}

void ShowCaretAlert(void* owner, bool show, unsigned id, const char* text1, const char* text2) {
  if (!show) return;
  char text[256] = {};
  LoadModuleString(id, text, sizeof text);
  // text0 is passed as null, so any ^0 in the string is removed rather than filled.
  const std::string expanded = ExpandCaretPlaceholders(text, nullptr, text1, text2);
  MessageBoxA(static_cast<HWND>(owner), expanded.c_str(), nullptr, MB_ICONWARNING);
}

std::string ExpandCaretPlaceholders(const std::string& text, const char* text0, const char* text1,
                                    const char* text2) {
  const char* texts[3] = {text0, text1, text2};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A caret followed by 0, 1 or 2 is replaced by that text, or dropped when the text is null;
    // any other caret, including one at the very end, is copied as is. Example: "between ^1 and
    // ^2" with "1" and "10" gives "between 1 and 10".
    if (text[i] == '^' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '2') {
      if (const char* t = texts[text[i + 1] - '0']) out += t;
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// ---- strings and numbers

void PStrClear(uint8_t* s) {
  // Clearing the byte after the count keeps the string NUL-terminated as well.
  s[0] = 0;
  s[1] = 0;
}

void PStrAppend(uint8_t* destination, const char* source, size_t start, size_t count) {
  size_t n = destination[0];
  const size_t length = source ? std::strlen(source) : 0;
  // Copies from index start for at most count characters, stopping at the source's end or once the
  // total reaches 254; appending 10 characters to a 250-long string adds only 4.
  for (size_t i = start; i < length && i < start + count && n < kPStrMax; ++i) destination[1 + n++] = static_cast<uint8_t>(source[i]);
  destination[0] = static_cast<uint8_t>(n);
  // Index 1 + n is at most 255, inside the 256-byte buffer.
  destination[1 + n] = 0;
}

void PStrFromLong(uint8_t* destination, int32_t value) {
  PStrClear(destination);
  const std::string text = std::to_string(value);
  PStrAppend(destination, text.c_str(), 0, text.size());
}

void PStrFromDouble(uint8_t* destination, double value, int decimals) {
  PStrClear(destination);
  // Clamped to 0..9 so the scale stays at most 10^9.
  decimals = std::clamp(decimals, 0, 9);
  const double scale = std::pow(10.0, decimals);
  const bool negative = value < 0;
  // Example: 1.25 with 1 decimal gives scaled floor(12.5 + 0.5) = 13, whole 1 and fraction 3, so
  // the text is 1.3.
  const double scaled = std::floor(std::fabs(value) * scale + 0.5);  // half up at the last decimal
  const auto whole = static_cast<unsigned long long>(scaled / scale);
  auto fraction = static_cast<unsigned long long>(scaled - static_cast<double>(whole) * scale);
  // The sign is dropped when rounding gives zero: -0.004 with 2 decimals prints 0.0.
  std::string text = negative && scaled != 0 ? "-" : "";
  text += std::to_string(whole);
  text += '.';
  std::string digits;
  for (int i = 0; i < decimals; ++i) {
    digits.insert(digits.begin(), static_cast<char>('0' + fraction % 10));
    fraction /= 10;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Trailing zeros are trimmed, but one digit always stays, and the empty result of 0 decimals
  // becomes "0", so a digit always follows the point: 3.50 with 2 decimals prints 3.5, and 3 with
  // 0 decimals prints 3.0.
  if (digits.empty()) digits.push_back('0');
  text += digits;
  PStrAppend(destination, text.c_str(), 0, text.size());
}

// Takes exactly as many characters as the count byte says; the trailing NUL is not used.
std::string PStrText(const uint8_t* s) { return std::string(reinterpret_cast<const char*>(s + 1), s[0]); }

// ---- dialogs

void PlaceDialogOverParent(HWND dialog) {
  RECT area{};
  if (HWND parent = GetParent(dialog)) {
    // The client rectangle is in client coordinates, so it is moved by the client origin's screen
    // position.
    GetClientRect(parent, &area);
    POINT origin{0, 0};
    ClientToScreen(parent, &origin);
    OffsetRect(&area, origin.x, origin.y);
  } else {
    GetWindowRect(GetDesktopWindow(), &area);
  }
  RECT box{};
  GetWindowRect(dialog, &box);
  const int width = box.right - box.left, height = box.bottom - box.top;
  int button = GetSystemMetrics(SM_CXSIZE);
  // Example: SM_CXSIZE 18 shifts the dialog left by 18, or by 12 without a system menu.
  if (!(GetWindowLongA(dialog, GWL_STYLE) & WS_SYSMENU)) button = button * 2 / 3;
  // A dialog wider than the area starts at the area's left edge, before the shift.
  int x = area.left + std::max(0, static_cast<int>(area.right - area.left - width) / 2) - button;
  int y = area.top + std::max(0, static_cast<int>(area.bottom - area.top - height) / 3);
  const int screenWidth = GetSystemMetrics(SM_CXSCREEN), screenHeight = GetSystemMetrics(SM_CYSCREEN);
  // Only the right and bottom edges are pulled back onto the primary screen; a dialog larger than
  // the screen goes to 0.
  if (x + width > screenWidth) x = std::max(0, screenWidth - width);
  if (y + height > screenHeight) y = std::max(0, screenHeight - height);
  SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void AddComboString(HWND dialog, int id, const char* text) {
  SendDlgItemMessageA(dialog, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
}

void SetComboSelection(HWND dialog, int id, int index) {
  SendDlgItemMessageA(dialog, id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

int GetComboSelection(HWND dialog, int id) {
  return static_cast<int>(SendDlgItemMessageA(dialog, id, CB_GETCURSEL, 0, 0));
}

void EnableDialogItem(HWND dialog, int id, bool enable) { EnableWindow(GetDlgItem(dialog, id), enable); }

void SetDefaultButton(HWND dialog, int id) {
  // DM_SETDEFID only changes which button is the default; the focus is moved separately.
  SendMessageA(dialog, DM_SETDEFID, static_cast<WPARAM>(id), 0);
  SetFocus(GetDlgItem(dialog, id));
}

bool ToggleCheckBox(HWND dialog, int id) {
  // Holds the state after the toggle: anything but checked, indeterminate included, becomes
  // checked.
  const bool checked = IsDlgButtonChecked(dialog, id) != BST_CHECKED;
  CheckDlgButton(dialog, id, checked ? BST_CHECKED : BST_UNCHECKED);
  return checked;
}

HWND HostWindow(const PlatformData* platform) {
  HWND hwnd = platform ? static_cast<HWND>(platform->hwnd) : nullptr;
  // IsWindow rejects a stale or invalid value, so callers get null and show an unowned box.
  return hwnd && IsWindow(hwnd) ? hwnd : nullptr;
}

Fixed RatioToFixed(int32_t numerator, int32_t denominator) {
  if (denominator == 0) return (numerator & 0x8000) ? static_cast<Fixed>(0x80000001) : 0x7FFFFFFF;
  // The product is formed in 64 bits, so no int32 numerator overflows before the division; with 16
  // fraction bits, 1/2 gives 32768.
  return static_cast<Fixed>(int64_t{numerator} * 65536 / denominator);
}

void RectAssign(HostRect* rect, int16_t left, int16_t top, int16_t right, int16_t bottom) {
  rect->top = top;
  rect->left = left;
  rect->bottom = bottom;
  rect->right = right;
}

}  // namespace pihost
