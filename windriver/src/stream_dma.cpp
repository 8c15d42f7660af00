#include "windriver/stream_dma.h"

// No pin queues stream transfers yet, so every engine queue is empty.
void CompleteStreamTransfer(COrx2Device*, ULONG) {}
void RestartEngineQueue(COrx2Device*, ULONG) {}
