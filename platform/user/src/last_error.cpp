// The calling thread's last-error code. A library of its own, below every user-mode library that sets it,
// so that none of them has to link another just for this.
#include "ryx/win32.h"

namespace {
thread_local DWORD t_last_error = 0;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }
