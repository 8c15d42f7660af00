// A file path and the name surgery the capture page needs (directory, file name, base name, extension,
// time-stamp suffix), and the capture-file settings: the capture path with the capture file types. Both
// '/' and '\' separate the parts of a path. Text results are delivered into the caller's string.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class CFilePath {
 public:
  static constexpr const char* kDefaultFileName = "Orx2Capture.bmp";

  void SetPath(const char* text);
  void SetPath(const std::string& text);
  void GetPath(std::string& path) const;
  const std::string& Path() const { return path_; }

  // The part after the last separator; the whole path when there is none.
  void GetFileName(std::string& name) const;
  // The part up to and including the last separator; empty when there is none.
  void GetDirectory(std::string& directory) const;
  // The file name up to its last dot; the whole file name when it has none.
  void GetBaseName(std::string& name) const;
  // From the file name's last dot to its end, dot included; false (and the text untouched) without a dot.
  bool GetExtension(std::string& extension) const;
  // The file name's extension is replaced, or the extension appended when the file name has none.
  void ReplaceExtension(const char* extension);

  // The user's pictures folder (else the home folder), a separator and "Orx2Capture.bmp".
  static void GetDefaultFileName(std::string& path);
  static bool IsDirectory(const char* path);
  static bool IsDirectory(const std::string& path) { return IsDirectory(path.c_str()); }

  // "_YYMMDDhhmmss" of the local time now, or of the given local time.
  static void GetTimeStampSuffix(std::string& suffix);
  static void GetTimeStampSuffix(const std::tm& local, std::string& suffix);
  // The base name is cut before its last underscore (unchanged without one).
  void StripSuffix();
  // The old suffix is stripped and a new one added before the extension, so the name never grows.
  void AppendTimeStamp();
  void AppendTimeStamp(const std::tm& local);

 protected:
  std::string path_;
};

struct FileTypeEntry {
  uint32_t type;          // "CaptureTo" value: 1 BMP, 2 JPEG, 3 YUV, 4 TIFF; 5 a second BMP entry
  std::string filter;     // the file dialog's filter, '|' separated
  std::string extension;  // with its dot
};

class CaptureFileSettings : public CFilePath {
 public:
  CaptureFileSettings();

  // A path without a directory takes the directory of the current path; a missing directory is created
  // (one level, failures not reported). The completed path is stored and written back into `path`.
  void SetPathAndDirectory(std::string& path);

  const std::vector<FileTypeEntry>& GetFileTypes() const { return file_types_; }
  // The first entry of a type, or null.
  const FileTypeEntry* FindFileType(uint32_t type) const;

 private:
  std::vector<FileTypeEntry> file_types_;
};
