// Page-aligned memory of this process, as a client's buffer. A header of its own: the streaming tests
// include the kernel-mode headers and the library's tests the user-mode ones, and both use it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ryx::boardhost::testing {

class Buffer {
 public:
  explicit Buffer(size_t bytes) : size_(bytes) {
    void* p = nullptr;
    EXPECT_EQ(posix_memalign(&p, 4096, std::max<size_t>(bytes, 1)), 0);
    data_ = static_cast<uint8_t*>(p);
    std::memset(data_, 0, bytes);
  }
  ~Buffer() { free(data_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  uint8_t* data() const { return data_; }
  uint64_t address() const { return reinterpret_cast<uint64_t>(data_); }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

}  // namespace ryx::boardhost::testing
