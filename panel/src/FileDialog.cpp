/*
 * Fills the platform's file-dialog record once, pointing it at this object's own filter, name
 * buffer and default extension. Choose then shows an open dialog for kOpen and a save dialog for
 * any other mode.
 */
#include "panel/FileDialog.h"

#include <cstring>

CFileDialog::CFileDialog(int mode, const char* defaultExtension, const char* initialName, DWORD flags,
                         std::string filter)
    : mode_(mode), default_extension_(defaultExtension ? defaultExtension : ""), filter_(std::move(filter)) {
  // The platform reads the filter up to a double NUL.
  filter_.push_back('\0');
  filter_.push_back('\0');
  if (initialName) {
    // A longer initial name is cut to kMaxPath - 1 characters, so the NUL still fits.
    const size_t n = strnlen(initialName, kMaxPath - 1);
    std::memcpy(file_, initialName, n);
    file_[n] = '\0';
  }
  record_.lStructSize = sizeof(OPENFILENAMEA);
  record_.hwndOwner = nullptr;
  record_.lpstrFilter = filter_.c_str();
  record_.nFilterIndex = 1;
  record_.lpstrFile = file_;
  record_.nMaxFile = kMaxPath;
  record_.Flags = flags;
  record_.lpstrDefExt = defaultExtension ? default_extension_.c_str() : nullptr;
}

bool CFileDialog::Choose() {
  const BOOL chosen = mode_ == kOpen ? GetOpenFileNameA(&record_) : GetSaveFileNameA(&record_);
  if (chosen == 1) {
    error_ = 0;
    return true;
  }
  // A zero here means the user cancelled, not that the dialog failed.
  error_ = CommDlgExtendedError();
  return false;
}

// For example, {{"Text", "*.txt"}} gives Text\0*.txt\0, and the constructor adds the closing NULs.
std::string CFileDialog::MakeFilter(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [description, pattern] : pairs) {
    out += description;
    out.push_back('\0');
    out += pattern;
    out.push_back('\0');
  }
  return out;
}
