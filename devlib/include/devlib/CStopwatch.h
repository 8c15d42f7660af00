// The library's interval timer on the performance counter, and its debug output to the system debugger.
#pragma once

#include <cstdint>

class CStopwatch {
 public:
  // Reads the counter frequency once.
  CStopwatch();

  void Start();
  // Ends the interval begun by the last Start (counter value 0 when there was none) and keeps the
  // shortest and longest seen. Returns the low 32 bits of the interval in counter units.
  uint32_t Stop();
  // The last interval in seconds.
  double GetSeconds() const;

  int64_t GetLastInterval() const { return last_; }
  int64_t GetShortestInterval() const { return shortest_; }
  int64_t GetLongestInterval() const { return longest_; }

 private:
  int64_t start_ = 0;
  int64_t current_ = 0;
  int64_t frequency_ = 0;
  int64_t last_ = 0;
  int64_t shortest_ = INT64_MAX;
  int64_t longest_ = 0;
};

// The program's one stopwatch (the bit-file programmer times a load with it).
extern CStopwatch g_Stopwatch;

// printf-style text to the debugger output, without its trailing white space and ended by CR LF; at most
// 4095 characters in all.
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
