// The imaging layer's exception: an error code and a text meant for the user (the panel shows it as is).
#pragma once

#include <stdexcept>
#include <string>

enum class ImgErr : int {
  kOk = 0,
  kUnknownFormat,   // content matches no format the kit reads
  kUnsupported,     // a known format, or a variant of one, that the kit does not read or write
  kCorrupt,         // malformed content
  kTruncated,       // the data ends before the image does
  kTooLarge,        // dimensions beyond the kit's limits
  kNoMemory,
  kFileOpen,        // a file cannot be opened or read
  kFileWrite,       // a file cannot be created or written
  kBadArgument,     // a caller passed an unusable bitmap or value
};

class CTextException : public std::runtime_error {
 public:
  CTextException(ImgErr code, const std::string& text) : std::runtime_error(text), code_(code) {}
  ImgErr GetCode() const { return code_; }
  const char* GetText() const { return what(); }
  operator const char*() const { return what(); }

 private:
  ImgErr code_;
};
