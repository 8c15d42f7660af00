// The other process of the remote tests: a fresh program, so it inherits no thread's locks from a test process
// that already runs Qt and the window layer (a forked child of one could hang on them for ever).
//
//   remote_peer serve|die|hang   fd 3 is a socket to the test: the peer sends its wake prefix, adopts the clock
//                                segments it gets back, makes a panel-like window and sends one byte. Then it
//                                answers WM_COPYDATA with dwData + the sum of the payload's bytes until closed
//                                (serve), ends at once leaving its window behind (die), or never looks at its
//                                queue again until the socket closes (hang).
//   remote_peer clip TEXT        puts TEXT on the clipboard.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ryx/clock.h"
#include "ryx/clipboard.h"
#include "ryx/wire.h"
#include "ryx/winuser.h"

namespace {

constexpr int kTestSocket = 3;
constexpr char kTitle[] = "Pemu HD Control Panel 1";

LRESULT PeerProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_COPYDATA) {
    auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lparam);
    LRESULT sum = static_cast<LRESULT>(cds->dwData);
    for (DWORD i = 0; i < cds->cbData; ++i) sum += static_cast<const uint8_t*>(cds->lpData)[i];
    // The sender is named in wParam (it may have no window: 0).
    return wparam == 0 ? sum : -1;
  }
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcA(hwnd, msg, wparam, lparam);
}

bool JoinTheTestsClock() {
  const uint32_t prefix = ryx::WakePrefix();
  if (write(kTestSocket, &prefix, sizeof(prefix)) != sizeof(prefix)) return false;
  ryx::wire::Message m;
  if (!ryx::wire::Receive(kTestSocket, &m)) return false;
  const bool ok = m.fds.size() == 3 && ryx::Clock::Adopt(m.fds[0], m.fds[1], m.fds[2]);
  ryx::wire::CloseFds(&m);
  return ok;
}

int PutText(const char* text) {
  const size_t size = strlen(text) + 1;
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!mem) return 3;
  std::memcpy(GlobalLock(mem), text, size);
  GlobalUnlock(mem);
  if (!OpenClipboard(nullptr)) return 4;
  const bool ok = EmptyClipboard() && SetClipboardData(CF_TEXT, mem);
  return CloseClipboard() && ok ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "clip") return PutText(argv[2]);
  if (argc != 2) return 2;
  const std::string how = argv[1];
  if (how != "serve" && how != "die" && how != "hang") return 2;
  if (!JoinTheTestsClock()) return 6;
  WNDCLASSEXA wc{sizeof(wc), 0, PeerProc, 0, 0, GetModuleHandleA(nullptr), nullptr, nullptr, nullptr, nullptr,
                 "RemotePeer", nullptr};
  if (!RegisterClassExA(&wc)) return 7;
  HWND w = CreateWindowExA(0, "RemotePeer", kTitle, WS_OVERLAPPEDWINDOW, 20, 20, 200, 120, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
  if (!w || write(kTestSocket, "r", 1) != 1) return 8;
  if (how == "die") _exit(0);  // no clean-up: the window stays announced
  if (how == "hang") {
    ryx::Clock::IdleScope idle;
    char c;
    while (read(kTestSocket, &c, 1) > 0) {
    }
    return 0;
  }
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0)) DispatchMessageA(&m);
  return 0;
}
