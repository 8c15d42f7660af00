/*
 * Throws an OutOfMemoryException carrying the thread's last Win32 error code.
 */
#include "panel/WinException.h"

#include "ryx/win32.h"

void OnOutOfMemory() { throw OutOfMemoryException(GetLastError()); }
