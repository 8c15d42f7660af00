// User DMA: a client's buffer moved to or from a frame store in board memory by one of the board's DMA
// engines (property 5 and the transfers of AutoCirculate). The buffer is locked, the adapter lists its
// pages, the chain of board descriptors is written into the shared descriptor pages and the engine is
// started; the interrupt DPC completes the transfer. Also the descriptor format and engine registers that
// every DMA user of the driver shares.
#pragma once

#include "devlib/RyxCustomProps.h"
#include "nt/dma.h"

class COrx2Device;
struct UserDmaRequest;

// ---- board DMA descriptors: four little-endian words in a common page the board reads

inline constexpr ULONG kDescriptorSize = 16;
inline constexpr ULONG kDescriptorsPerPage = 256;
inline constexpr ULONG kDescriptorHostAddress = 0;  // word indices
inline constexpr ULONG kDescriptorCardAddress = 1;
inline constexpr ULONG kDescriptorControl = 2;
inline constexpr ULONG kDescriptorNext = 3;
inline constexpr ULONG kDescriptorLengthMask = 0x3FFFFFFF;  // 32-bit words
inline constexpr ULONG kDescriptorInterrupt = 0x40000000;   // set only by the audio engine
inline constexpr ULONG kDescriptorCardToHost = 0x80000000;

// A user chain takes at most this many descriptor pages of adapter 1.
inline constexpr ULONG kUserChainPageLimit = 14;

// Engine n (1-4): host, local, count and next-descriptor registers at 32 + 4(n - 1).
inline constexpr ULONG DmaEngineRegister(ULONG engine) { return 32 + 4 * (engine - 1); }

// Audio ring in the board's last frame store: output at its start, input 0x100000 further on.
inline constexpr ULONG kAudioRingSize = 0xFF000;
inline constexpr ULONG kAudioInputOffset = 0x100000;

// Waiting transfers give up after 100 ms.
inline constexpr LONGLONG kUserDmaWait = -1000000;

// Each engine's watch over its user transfer: once the transfer's time-out has passed, an engine that
// stopped without completing (its go bit clear, no completion pending) is reset and given back, so the
// transfer ends with STATUS_IO_TIMEOUT and later transfers find the engine free. One still running is
// looked at again after the same time.
void InitializeUserDmaWatch(COrx2Device* device);

// Direction of a transfer.
inline constexpr ULONG kDmaHostToBoard = 0;  // SET of property 5
inline constexpr ULONG kDmaBoardToHost = 1;  // GET of property 5

// The audio half of an AutoCirculate transfer: what the channel knows of the frame, filled in by the
// caller; DoDmaTransfer reports back what it did with the segment before it returns.
struct UserDmaAudio {
  ULONG input_start = 0;     // board to host: the frame's audio in the input ring (0x100000 + offset)
  ULONG input_end = 0;
  ULONG write_position = 0;  // host to board: the channel's output audio offset
  // Asked while the chain is built: whether the audio moves at all. For host to board it sets
  // request->audio_position (the output offset the audio goes to).
  bool (*place)(COrx2Device* device, UserDmaRequest* request) = nullptr;

  ULONG slot = 0;   // audio channel slot at which the moved audio starts
  ULONG bytes = 0;  // bytes of the audio segment (0 when it was dropped)
};

// The 40-byte record of one locked buffer, from the device's lookaside list "ryxv".
struct UserBufferRecord {
  PVOID address;  // the caller's
  ULONG bytes;
  PMDL mdl;
  PVOID mdl_address;  // the MDL's start address plus byte offset
  UserBufferRecord* link;
};
static_assert(sizeof(UserBufferRecord) == 40);

struct UserDmaSegment {
  ULONGLONG address = 0;
  ULONG bytes = 0;
  PMDL mdl = nullptr;
  UserBufferRecord* buffer = nullptr;
  PSCATTER_GATHER_LIST list = nullptr;
  BOOLEAN release = FALSE;  // locked for this transfer, unlocked at its end
};

// One running user transfer. Lives in non-paged pool, not on the requester's stack: the list routine may
// run after the request that asked for it returned, and a transfer that outlived its wait ends in the DPC.
struct UserDmaRequest {
  COrx2Device* device = nullptr;
  ULONG direction = kDmaBoardToHost;
  ULONG engine = 0;  // 1-3
  ULONG frame = 0;
  ULONG offset = 0;  // bytes within the frame
  BOOLEAN wait = FALSE;
  BOOLEAN second_pending = FALSE;  // the second segment's list has not been asked for the first's yet
  BOOLEAN has_second = FALSE;
  ULONG slot_word = 0;
  UCHAR flag_byte = 0;
  UserDmaSegment first;
  UserDmaSegment second;
  NTSTATUS status = STATUS_SUCCESS;  // of the list routine

  bool (*audio_place)(COrx2Device*, UserDmaRequest*) = nullptr;
  ULONG audio_position = 0;

  ULONG pages[kUserChainPageLimit] = {};
  ULONG page_count = 0;

  // Ownership: the requester, the list routine until it has finished, and the engine while it runs.
  std::atomic<LONG> references = 0;
  std::atomic<LONG> phase = 0;
  NTSTATUS final_status = STATUS_SUCCESS;
  KEVENT finished{};  // signalled when a waited-for transfer ends (completion or a late failure)
  std::atomic<LONG> stop = 0;  // the requester gave up waiting: the engine's watch stops it
};

// What DoDmaTransfer is asked to move: a buffer to or from a place in a frame store, and for
// AutoCirculate a second (audio) segment.
struct DmaTransferParameters {
  ULONG direction = kDmaBoardToHost;
  ULONG engine = 0;        // taken by the caller with PickDmaEngine
  ULONGLONG address = 0;   // the caller's buffer
  ULONG frame = 0;
  ULONG bytes = 0;
  ULONG offset = 0;        // bytes within the frame
  ULONGLONG address2 = 0;  // second segment: taken only on an engine bound to AutoCirculate
  ULONG bytes2 = 0;
  ULONG slot_word = 0;
  UCHAR flag_byte = 0;
  BOOLEAN wait = FALSE;
  // With `wait`: a transfer not finished in its time is stopped (its engine reset, its pages released)
  // before the call returns, so it never touches the caller's buffer afterwards.
  BOOLEAN stop_late = FALSE;
  UserDmaAudio* audio = nullptr;  // what the channel knows of the frame's audio; filled in on return
};

// Moves a buffer (and for AutoCirculate an audio segment) with the engine the caller has taken; it is
// given back on every failure and by the completion otherwise. Addresses, byte counts and offsets must
// be multiples of 4. With `wait` the call returns once the transfer has ended, or STATUS_IO_TIMEOUT
// after 100 ms: the transfer then keeps its engine, pages and locked buffer until its completion (or
// AbortUserDma) ends it; with `stop_late` too, it is ended before the call returns instead (a completion
// that came meanwhile still counts as success).
NTSTATUS DoDmaTransfer(COrx2Device* device, const DmaTransferParameters& transfer);

// Property 5 (engine already taken): GET moves board to host, SET host to board.
NTSTATUS UserDmaTransfer(COrx2Device* device, ULONG engine, const DmaTransferRequest& request, bool to_board);

// From the interrupt DPC when engine 1-4 reported completion: ends the user transfer whose completion the
// interrupt service routine saw (with its AutoCirculate step). False when the completion was no user
// transfer's (a stream transfer's).
bool CompleteUserDma(COrx2Device* device, ULONG engine);

// Ends every user transfer still registered without its completion (stalled engines at stop): the
// engines are stopped and everything the transfers hold is given back. Call before the adapter goes.
void AbortUserDma(COrx2Device* device);

// The adapter's list routine for user transfers.
void BuildUserDmaDescriptors(PDEVICE_OBJECT DeviceObject, PIRP Irp, PSCATTER_GATHER_LIST ScatterGather,
                             PVOID Context);

// Programs engine 1-4 from a chain's first descriptor, acknowledges a stale completion and sets the go bit.
void StartDmaEngine(COrx2Device* device, ULONG engine, const ULONG first_descriptor[4]);
