// The desktop's clipboard: the X display's CLIPBOARD selection, which the store mirrors when this process has
// a display and no private store (RYX_CLIPBOARD) is named.
//
// - What a program of ours puts on the clipboard goes to the desktop when the clipboard is closed: a small
//   owner process (ryx-clipboard-owner) takes the selection and serves it until another program takes it,
//   so it stays readable after the program that put it there has ended, as xclip's does.
// - What another desktop program copies comes into the store as a change of the clipboard (text, or a
//   picture offered as image/bmp), so the viewer chain hears of it. Every process that looks for changes
//   watches the selection (XFixes); the store records the selection it took in, so several watchers take
//   each one in once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ryx/wintypes.h"

namespace ryx::clipboard::desktop {

// What crosses between the store and the desktop: text (UTF-8, no terminating NUL) and a picture (a packed
// DIB, as CF_DIB holds it).
struct Contents {
  std::optional<std::string> text;
  std::optional<std::vector<uint8_t>> dib;
};

// A selection on the desktop: the window that owns it and the server time at which it was taken.
struct Mark {
  uint32_t owner = 0;
  uint32_t stamp = 0;
  bool operator==(const Mark& o) const { return owner == o.owner && stamp == o.stamp; }
};

// True when this process's clipboard is the desktop's: DISPLAY names a display that answers and
// RYX_CLIPBOARD is unset. Looked at again whenever either variable changes.
bool Active();

// Makes the contents the desktop's clipboard through a new owner process; its mark in *mark. ERROR_SUCCESS,
// or the reason the desktop did not take them (the owner program is missing, the display refused it).
DWORD Publish(const std::string& store_path, const Contents& contents, Mark* mark);

// The desktop session the display is in: a number that the first process of ours to look leaves on the
// display's root window, so that a new X server (a new login) has a new one. The store notes the session its
// contents belong to: what it kept from another session is not this desktop's clipboard. 0 when the clipboard
// is not the desktop's.
uint64_t Session();
// Whether some program holds the desktop's clipboard now.
bool Owned();

// True when the desktop's clipboard may have changed since the last Take (reads only what the display has
// already sent; true once after connecting).
bool ChangeSeen();

// The desktop's clipboard, when another program than an owner of this store put it there and it is not
// the selection `known`: its contents and mark. False when there is nothing to take in.
bool Take(const std::string& store_path, const Mark& known, Contents* contents, Mark* mark);

// A BMP file from a packed DIB and back (nullopt when the data is not one).
std::vector<uint8_t> DibToBmpFile(const std::vector<uint8_t>& dib);
std::optional<std::vector<uint8_t>> BmpFileToDib(const std::vector<uint8_t>& file);

// The owner program's input: "RYXCLIP1", then records of a 32-bit kind, a 64-bit length and the bytes.
constexpr char kOwnerMagic[] = "RYXCLIP1";
enum OwnerRecord : uint32_t { kRecordStore = 1, kRecordText = 2, kRecordBmp = 3 };
// The property on an owner's window that names its store, so that the store's watchers know it for theirs.
constexpr char kStoreProperty[] = "_RYX_CLIPBOARD_STORE";
// The property on the root window that holds the session's number (two 32-bit words).
constexpr char kSessionProperty[] = "_RYX_CLIPBOARD_SESSION";

}  // namespace ryx::clipboard::desktop
