// The open and save file dialogs, as the pages ask for a file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ryx/winuser.h"

class CFileDialog {
 public:
  static constexpr int kOpen = 1;  // any other mode saves
  static constexpr size_t kMaxPath = 260;

  // `filter`: the dialog's pairs of description and pattern, each ended by a NUL (MakeFilter builds it).
  // The initial name is cut to what the file buffer holds.
  CFileDialog(int mode, const char* defaultExtension, const char* initialName, DWORD flags, std::string filter);
  CFileDialog(const CFileDialog&) = delete;
  CFileDialog& operator=(const CFileDialog&) = delete;

  // True when a file was chosen (its path is then GetPath()); false when cancelled (GetError() 0) or failed
  // (the common-dialog error kept).
  bool Choose();
  const char* GetPath() const { return file_; }
  DWORD GetError() const { return error_; }
  const OPENFILENAMEA& GetRecord() const { return record_; }

  static std::string MakeFilter(const std::vector<std::pair<std::string, std::string>>& pairs);

 private:
  int mode_;
  std::string default_extension_;
  std::string filter_;
  char file_[kMaxPath] = {};
  OPENFILENAMEA record_{};
  DWORD error_ = 0;
};
