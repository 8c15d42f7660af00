// The host's callback suites: buffers, handles and descriptor readers and writers, served to modules through
// the procedure tables of interface.h. One set of suites is active in a process at a time (the procedures are
// plain functions); it owns every buffer, handle and token it hands out, refuses ones it did not hand out, and
// counts such misuse so that tests can see it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "ryx/imagehost/descriptor.h"
#include "ryx/imagehost/interface.h"

namespace imagehost {

class HostSuites {
 public:
  HostSuites();  // becomes the active suites
  ~HostSuites();
  HostSuites(const HostSuites&) = delete;
  HostSuites& operator=(const HostSuites&) = delete;

  static HostSuites* Active();

  BufferProcs* Buffers() { return &buffer_procs_; }
  HandleProcs* Handles() { return &handle_procs_; }
  ReadDescriptorProcs* Reader() { return &read_procs_; }
  WriteDescriptorProcs* Writer() { return &write_procs_; }

  // Host-side access to handles.
  Handle NewHandle(const std::vector<uint8_t>& bytes);
  Handle NewDescriptorHandle(const Descriptor& descriptor);
  bool HandleBytes(Handle handle, std::vector<uint8_t>* bytes) const;
  bool HandleDescriptor(Handle handle, Descriptor* descriptor) const;
  bool IsLiveHandle(Handle handle) const { return handles_.count(handle) != 0; }
  void DisposeHandle(Handle handle);

  size_t LiveHandles() const { return handles_.size(); }
  size_t LiveBuffers() const { return buffers_.size(); }
  size_t OpenReaders() const { return readers_.size(); }
  size_t OpenWriters() const { return writers_.size(); }
  size_t MisuseCount() const { return misuse_; }
  size_t BufferAllocations() const { return buffer_allocations_; }

  // Faults: allocations after the first n fail with kOutOfMemory (n < 0: never).
  void FailBufferAllocationsAfter(int n) { fail_buffers_after_ = n; }
  void FailWritersAfter(int n) { fail_writers_after_ = n; }

  // ---- the procedures (public for the tables; modules reach them only through the tables)
  struct Impl;

 private:
  friend struct Impl;
  // Blocks keep at least one byte so that locking an empty one still gives an address.
  struct HandleData {
    std::vector<uint8_t> bytes;
    size_t size = 0;
    int locks = 0;
  };
  struct BufferData {
    std::vector<uint8_t> bytes;
  };
  struct ReaderData {
    Descriptor descriptor;
    size_t next = 0;         // item getKeyProc moves to next
    bool pending = false;    // the item getKeyProc moved to has not been read
    std::vector<DescriptorKey> expected;
    std::set<DescriptorKey> seen;
  };
  struct WriterData {
    Descriptor descriptor;
  };

  BufferProcs buffer_procs_;
  HandleProcs handle_procs_;
  ReadDescriptorProcs read_procs_;
  WriteDescriptorProcs write_procs_;
  std::map<Handle, std::unique_ptr<HandleData>> handles_;
  // Disposed blocks stay allocated, so a new handle never takes the value of an old one and a second
  // dispose is seen for what it is.
  std::vector<std::unique_ptr<HandleData>> dead_handles_;
  std::map<BufferID, std::unique_ptr<BufferData>> buffers_;
  std::map<ReadToken, std::unique_ptr<ReaderData>> readers_;
  std::map<WriteToken, std::unique_ptr<WriterData>> writers_;
  size_t misuse_ = 0;
  size_t buffer_allocations_ = 0;
  size_t writer_opens_ = 0;
  int fail_buffers_after_ = -1;
  int fail_writers_after_ = -1;
  HostSuites* previous_ = nullptr;
};

}  // namespace imagehost
