// Messages between the user-mode layer and the board host: length-delimited records on a SOCK_SEQPACKET
// unix socket, with file descriptors (board memory, events, the clock) passed alongside.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ryx::wire {

enum class Op : uint32_t {
  kHello = 1,        // client -> host: pid, pointer width, process token, wake ids; reply: the clock's fds
  kEnumerate = 2,    // interface class -> device paths
  kOpen = 3,         // device path -> file id
  kClose = 4,        // file id
  kIoctl = 5,        // file id, control code, input, output -> status, information, output
  kUpcall = 6,       // host -> client, inside a request: map or unmap a view, resolve a handle
  kUpcallReply = 7,  // client -> host
  kReply = 8,        // host -> client: the end of a request
  kStream = 9,       // pins, stream requests and clocks of the media framework (ryx/user/streaming.h)
};

enum class Upcall : uint32_t {
  kMapView = 1,          // fds: the board's memory objects; which fd, offset, length -> address
  kUnmapView = 2,        // address -> status
  kReferenceHandle = 3,  // handle value -> status, object kind, wake id, fd (an event)
};

constexpr uint32_t kProtocolVersion = 2;
// Hello flags. The client adopts the clock segments of the answer: on a virtual clock the host holds time until
// it has.
constexpr uint32_t kHelloAdoptsClock = 1;
constexpr size_t kMaxMessage = 1 << 20;
constexpr size_t kMaxFds = 8;

// Little-endian field writer and reader; the reader fails safe on short input.
class Writer {
 public:
  Writer() { data_.reserve(128); }  // a request or reply of the usual size without growing
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  Writer& Bytes(const void* p, size_t n);  // length-prefixed
  Writer& Str(std::string_view s) { return Bytes(s.data(), s.size()); }
  const std::vector<uint8_t>& Data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  explicit Reader(const std::vector<uint8_t>& v) : Reader(v.data(), v.size()) {}
  uint32_t U32();
  uint64_t U64();
  int32_t I32() { return static_cast<int32_t>(U32()); }
  std::vector<uint8_t> Bytes();
  std::string Str();
  bool Ok() const { return ok_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

struct Message {
  Op op = Op::kReply;
  uint64_t seq = 0;
  std::vector<uint8_t> body;
  std::vector<int> fds;  // owned by the receiver
  // The receiver could not take all of it (no descriptor left for what came with it, no memory for its
  // body): op and seq are good, body and fds are empty. Its sender is refused for want of resources; the
  // connection is sound.
  bool incomplete = false;
};

// Sends one message; fds are not closed. Returns false when the peer is gone.
bool Send(int sock, Op op, uint64_t seq, const std::vector<uint8_t>& body, const std::vector<int>& fds = {});
// Receives one message (blocking). Returns false on end of stream or error.
bool Receive(int sock, Message* out);

// Non-blocking forms: kAgain when the socket is full (send) or empty (receive).
enum class Io { kDone, kAgain, kClosed };
Io TrySend(int sock, Op op, uint64_t seq, const std::vector<uint8_t>& body, const std::vector<int>& fds = {});
Io TryReceive(int sock, Message* out);
// Without allocating (a refusal for want of memory): a body of bytes, or of one status.
Io TrySendBytes(int sock, Op op, uint64_t seq, const uint8_t* body, size_t size, std::span<const int> fds = {});
Io TrySendStatus(int sock, Op op, uint64_t seq, int32_t status);

// Lets a socket send the largest message in one piece (the default send buffer is smaller).
void AllowLargestMessage(int sock);

// Closes every fd of a message that nobody took.
void CloseFds(Message* m);

// The board host's socket: $RYX_BOARDHOST_SOCKET, else $XDG_RUNTIME_DIR/ryx/boardhost.sock, else
// /tmp/ryx-<uid>/boardhost.sock.
std::string DefaultSocketPath();
// A folder of our own: created with mode 0700 when missing; an existing one must be a real folder owned
// by us that nobody else may enter or list (its mode is never changed).
bool EnsurePrivateFolder(const std::string& folder);
// The folder of a socket path (the current folder for a bare name), made or checked as above. False with
// a message.
bool PrepareSocketFolder(const std::string& socket_path, std::string* error);

}  // namespace ryx::wire
