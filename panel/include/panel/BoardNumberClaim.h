// The claim of a board number by one panel process: a lock file per number in the user's private runtime
// folder, held until the claim is released or the process ends. Two panels started at once cannot both
// take a number, which the check of the window title alone cannot promise (a window is made only after the
// check).
#pragma once

#include <string>

class BoardNumberClaim {
 public:
  BoardNumberClaim() = default;
  ~BoardNumberClaim() { Release(); }
  BoardNumberClaim(const BoardNumberClaim&) = delete;
  BoardNumberClaim& operator=(const BoardNumberClaim&) = delete;

  // Where the lock files are: "panel" beside the window layer's meeting folder, mode 0700. Empty when no
  // private folder can be had; claims then rest on the window titles alone.
  static std::string Folder();

  // Takes the number (releasing any number held before). False only when another holder has it.
  bool Claim(int number);
  void Release();
  int Number() const { return number_; }

 private:
  int fd_ = -1;
  int number_ = 0;
};
