/*
 * Keeps one path string and takes it apart into folder, file name, base name and extension, where
 * slash or backslash ends a folder and only a dot after the last separator starts an extension.
 * AppendTimeStamp first calls StripSuffix, which cuts the base name at its last underscore, and
 * then puts an underscore and twelve digits of local time before the extension, so stamping again
 * replaces the old stamp. GetDefaultFileName prefers the XDG pictures folder, then home, then the
 * working folder. CaptureFileSettings adds a table of capture file types and a path setter that
 * keeps the earlier folder when the new path names none.
 */
#include "panel/CFilePath.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

constexpr const char* kSeparators = "/\\";

// Where the file name starts: after the last separator, or 0.
size_t FileNameStart(const std::string& path) {
  const size_t sep = path.find_last_of(kSeparators);
  // For "dir/x.bmp" the separator is at 3, so the name starts at 4; a path with no separator is
  // all file name.
  return sep == std::string::npos ? 0 : sep + 1;
}

// The last dot of the file name, or npos.
size_t ExtensionStart(const std::string& path) {
  const size_t start = FileNameStart(path);
  const size_t dot = path.rfind('.');
  // A dot before the name start belongs to a folder: for "a.b/c" the dot at 1 is below start 4, so
  // there is no extension. In ".cfg" the whole name is the extension and the base name is empty.
  return dot == std::string::npos || dot < start ? std::string::npos : dot;
}

std::string HomeFolder() {
  // A set, non-empty HOME wins; the password database is asked only without one, and an empty
  // result means neither gave a folder.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

// The pictures folder as the user's XDG configuration names it: "$HOME/..." or an absolute path, in
// double quotes with backslash escapes. Empty when it names none.
std::string ConfiguredPicturesFolder(const std::string& home) {
  auto expand = [&home](const std::string& value) -> std::string {
    // Only "$HOME" alone or followed by '/' is replaced, so "$HOMEX" is refused; a value that is
    // neither expanded nor absolute gives empty.
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      return home.empty() ? std::string() : home + value.substr(5);
    }
    return !value.empty() && value[0] == '/' ? value : std::string();
  };
  if (const char* env = std::getenv("XDG_PICTURES_DIR"); env && *env) return expand(env);

  std::string config;
  // A relative XDG_CONFIG_HOME is ignored in favour of "$HOME/.config"; with no home either, there
  // is nothing to read.
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') {
    config = c;
  } else if (!home.empty()) {
    config = home + "/.config";
  } else {
    return {};
  }
  std::ifstream file(config + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_PICTURES_DIR=";
  while (std::getline(file, line)) {
    const size_t start = line.find_first_not_of(" \t");
    // Blanks may come before the key; the first line whose quoted value closes decides, and a line
    // with an unclosed quote is passed over for a later one.
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    const std::string raw = line.substr(start + key.size());
    if (raw.size() < 2 || raw.front() != '"') continue;
    std::string value;
    bool closed = false;
    for (size_t i = 1; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        value += raw[++i];
      } else if (raw[i] == '"') {
        closed = true;
        break;
      } else {
        value += raw[i];
      }
    }
    if (closed) return expand(value);
  }
  return {};
}

}  // namespace

void CFilePath::SetPath(const char* text) { path_ = text ? text : ""; }

void CFilePath::SetPath(const std::string& text) { path_ = text; }

void CFilePath::GetPath(std::string& path) const { path = path_; }

void CFilePath::GetFileName(std::string& name) const { name = path_.substr(FileNameStart(path_)); }

void CFilePath::GetDirectory(std::string& directory) const { directory = path_.substr(0, FileNameStart(path_)); }

void CFilePath::GetBaseName(std::string& name) const {
  const size_t start = FileNameStart(path_);
  const size_t dot = ExtensionStart(path_);
  name = path_.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
}

bool CFilePath::GetExtension(std::string& extension) const {
  const size_t dot = ExtensionStart(path_);
  if (dot == std::string::npos) return false;
  extension = path_.substr(dot);
  return true;
}

void CFilePath::ReplaceExtension(const char* extension) {
  // Only a dot of the file name counts: a dotted folder name must not cut the path.
  const size_t dot = ExtensionStart(path_);
  if (dot != std::string::npos) path_.erase(dot);
  path_ += extension ? extension : "";
}

void CFilePath::GetDefaultFileName(std::string& path) {
  const std::string home = HomeFolder();
  std::string folder = ConfiguredPicturesFolder(home);
  // A configured folder that does not exist falls back to home, which is not checked itself; with
  // no home the working folder is used, and if that fails too the result is the bare default name.
  if (folder.empty() || !IsDirectory(folder)) folder = home;
  if (folder.empty()) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) folder = cwd;
  }
  path = folder;
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  path += kDefaultFileName;
}

bool CFilePath::IsDirectory(const char* path) {
  struct stat st {};
  return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void CFilePath::GetTimeStampSuffix(std::string& suffix) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  GetTimeStampSuffix(local, suffix);
}

void CFilePath::GetTimeStampSuffix(const std::tm& local, std::string& suffix) {
  char text[64];
  // tm_year counts from 1900, so taking off 100 more leaves two digits for years 2000 to 2099;
  // tm_mon counts from 0, so January prints "01".
  std::snprintf(text, sizeof text, "_%02d%02d%02d%02d%02d%02d", local.tm_year + 1900 - 2000, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  suffix = text;
}

void CFilePath::StripSuffix() {
  std::string directory, base, extension;
  GetDirectory(directory);
  GetBaseName(base);
  GetExtension(extension);
  // Any last underscore counts, whether a stamp put it there or the user did: "my_shot.bmp"
  // becomes "my.bmp".
  const size_t underscore = base.rfind('_');
  if (underscore != std::string::npos) base.erase(underscore);
  path_ = directory + base + extension;
}

void CFilePath::AppendTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  AppendTimeStamp(local);
}

void CFilePath::AppendTimeStamp(const std::tm& local) {
  // Stripping first makes a new stamp replace the old one instead of piling up behind it.
  StripSuffix();
  std::string directory, base, extension, suffix;
  GetDirectory(directory);
  GetBaseName(base);
  GetExtension(extension);
  GetTimeStampSuffix(local, suffix);
  path_ = directory + base + suffix + extension;
}

CaptureFileSettings::CaptureFileSettings()
    : file_types_{
          {1, "BMP Files (*.bmp) | *.bmp||", ".bmp"},
          {5, "BMP Files (*.bmp) | *.bmp||", ".bmp"},
          {3, "YUV Files (*.yuv) | *.yuv||", ".yuv"},
          {2, "JPG Files (*.jpg) | *.jpg||", ".jpg"},
          {4, "TIFF Files (*.tif) | *.tif||", ".tif"},
      } {}

void CaptureFileSettings::SetPathAndDirectory(std::string& path) {
  std::string remembered;
  // Read before SetPath overwrites path_, so a bare file name keeps the folder chosen earlier.
  GetDirectory(remembered);
  SetPath(path);
  std::string directory, name;
  GetDirectory(directory);
  GetFileName(name);
  if (directory.empty()) directory = remembered;
  // One level only, as the user named it; a missing parent makes this fail, and the capture reports it.
  if (!directory.empty() && !IsDirectory(directory)) mkdir(directory.c_str(), 0777);
  path_ = directory + name;
  // The caller's string is rewritten with the combined path, which may differ from what it passed
  // in.
  path = path_;
}

const FileTypeEntry* CaptureFileSettings::FindFileType(uint32_t type) const {
  for (const FileTypeEntry& entry : file_types_) {
    // The first match wins; types 1 and 5 share the BMP text. The pointer points into this object
    // and is null for an unknown type.
    if (entry.type == type) return &entry;
  }
  return nullptr;
}
