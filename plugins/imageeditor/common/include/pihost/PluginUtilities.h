// The layer between the acquire and export modules and the image editor's plug-in interface, which each
// module carries: tests that a host suite can be used (with the alerts the user sees when it cannot), thin
// wrappers of the buffer, handle and descriptor procedures, handles of the module's own making, length-prefixed
// strings for the alert texts, and the about box.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ryx/imagehost/interface.h"
#include "ryx/user/resources.h"
#include "ryx/winuser.h"

namespace pihost {

using imagehost::BufferID;
using imagehost::BufferProcs;
using imagehost::DescriptorParameters;
using imagehost::Handle;
using imagehost::HandleProcs;
using imagehost::HostError;

// Strings 16992 and 16993 of the alerts; each module's table holds them.
constexpr unsigned kStringRequiresHost = 16992;
constexpr unsigned kStringIncompatibleHost = 16993;

struct StringEntry {
  unsigned id;
  const char* text;
};
// The strings of the module alone (each module defines it): its about text and caption at least.
std::span<const StringEntry> ModuleStrings();
// The module's resource table: its dialogs, and its strings with those both modules show (the error box
// caption 1, the board errors 16020-16023, the alerts 16990-16994).
ryx::user::ResourceTable MakeResourceTable(std::vector<ryx::user::DialogResource> dialogs);
// The module's registered resources (each module defines it).
HINSTANCE ModuleInstance();
// String id of the module's table: at most max - 1 characters and a NUL into buffer; the length, 0 when there
// is no such string.
int LoadModuleString(unsigned id, char* buffer, int max);

// ---- suite tests
bool CheckAdvanceStateSuite(imagehost::AdvanceStateProc advanceState);
// tooNew (may be null) tells a version above 2.
bool CheckBufferSuite(const BufferProcs* procs, bool* tooNew = nullptr);
bool CheckHandleSuite(const HandleProcs* procs);
// Every read and every write procedure the tables count must be present.
bool CheckDescriptorSuite(const DescriptorParameters* params);

// The same with the alert when the suite cannot be used; true when it can.
bool RequireAdvanceStateSuite(imagehost::AdvanceStateProc advanceState);
bool RequireBufferSuite(const BufferProcs* procs);

// ---- buffers
HostError BufferNew(const BufferProcs* procs, int32_t size, BufferID* buffer);
void* BufferAccess(const BufferProcs* procs, BufferID buffer);
void BufferRelease(const BufferProcs* procs, BufferID buffer);

// ---- handles. An emulated handle is the module's own: a locked master block holding the address of a
// locked, zero-filled data block and the marker "FOTO". HandleRelease frees a handle of the module's
// making itself and gives any other to the host's dispose procedure; without a usable handle suite a host
// handle is left alone.
Handle EmuHandleNew(int32_t size);
HostError EmuHandleFree(Handle handle);
bool IsEmuHandle(Handle handle);
void* EmuHandleData(Handle handle);  // null for a handle the module did not make
HostError EmuHandleLastError();      // 0, -108 (allocation failed) or -109 (not a handle of the module's)
void HandleRelease(const HandleProcs* procs, Handle handle);

// ---- descriptors
// Closes the reader, releases the host's descriptor and clears both; the close result.
HostError FinishDescriptorRead(DescriptorParameters* params, const HandleProcs* procs, imagehost::ReadToken* token);
// Releases the previous descriptor, closes the writer into the new one and asks for no dialog on replay.
HostError FinishDescriptorWrite(DescriptorParameters* params, const HandleProcs* procs, imagehost::WriteToken* token);
// Puts the object and, when that succeeds, releases its handle and clears it.
HostError WriteDescriptorObject(DescriptorParameters* params, const HandleProcs* procs, imagehost::WriteToken token,
                                imagehost::DescriptorKey key, imagehost::DescriptorClass cls, Handle* object);
bool DialogRequested(const DescriptorParameters* params);

// ---- boxes
// String id as the text and id + 1 as the caption, owned by the host window, information icon.
void ShowAboutMessage(const imagehost::AboutRecord* about, unsigned id);
// String id with ^0, ^1, ^2 replaced, warning icon, the system's caption; nothing when show is false.
void ShowCaretAlert(void* owner, bool show, unsigned id, const char* text1, const char* text2);
std::string ExpandCaretPlaceholders(const std::string& text, const char* text0, const char* text1,
                                    const char* text2);

// ---- length-prefixed strings: a count byte and at most 254 characters, with a NUL after them.
using PStr = uint8_t[256];
void PStrClear(uint8_t* s);
void PStrAppend(uint8_t* destination, const char* source, size_t start, size_t count);
void PStrFromLong(uint8_t* destination, int32_t value);
void PStrFromDouble(uint8_t* destination, double value, int decimals);
std::string PStrText(const uint8_t* s);

// ---- dialogs
// Over the parent's client area (the desktop's without a parent): centred across less a caption button's
// width (two thirds of it without a system menu), a third of the way down, kept on the screen; the size and
// the z-order stay.
void PlaceDialogOverParent(HWND dialog);
void AddComboString(HWND dialog, int id, const char* text);
void SetComboSelection(HWND dialog, int id, int index);
int GetComboSelection(HWND dialog, int id);  // CB_ERR when nothing is selected
void EnableDialogItem(HWND dialog, int id, bool enable);
// The push button becomes the default one and gets the focus.
void SetDefaultButton(HWND dialog, int id);
// Toggles a check box the dialog checks itself; the new state.
bool ToggleCheckBox(HWND dialog, int id);
// The window the host named, when it is one.
HWND HostWindow(const imagehost::PlatformData* platform);

imagehost::Fixed RatioToFixed(int32_t numerator, int32_t denominator);
void RectAssign(imagehost::HostRect* rect, int16_t left, int16_t top, int16_t right, int16_t bottom);

}  // namespace pihost
