// File-name surgery, the time-stamped capture name, the default capture path and the capture-file settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PanelTestSupport.h"
#include "panel/CFilePath.h"

namespace {

// Fills only the fields the stamp reads, with the offsets std::tm expects (2026 becomes tm_year
// 126, March becomes tm_mon 2), and leaves the rest zero without normalising through mktime.
std::tm LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Either '/' or '\' ends the folder part, the folder keeps its trailing separator, and only a dot
// after the last separator starts an extension. So "C:\a.b\c" has no extension, and "clip.tar.gz"
// splits at its last dot.
TEST(FilePathTest, SplitsAtEitherSeparator) {
  struct Case {
    const char* path;
    const char* directory;
    const char* file;
    const char* base;
    const char* extension;  // null: none
  };
  const Case cases[] = {
      {"C:\\a.b\\c", "C:\\a.b\\", "c", "c", nullptr},
      {"/home/u/shots/grab.bmp", "/home/u/shots/", "grab.bmp", "grab", ".bmp"},
      {"/home/u\\mixed/clip.tar.gz", "/home/u\\mixed/", "clip.tar.gz", "clip.tar", ".gz"},
      {"D:\\caps\\shot.jpg", "D:\\caps\\", "shot.jpg", "shot", ".jpg"},
      {"shot.jpg", "", "shot.jpg", "shot", ".jpg"},
      {"/folder.d/", "/folder.d/", "", "", nullptr},
      {"", "", "", "", nullptr},
  };
  for (const Case& c : cases) {
    CFilePath p;
    p.SetPath(c.path);
    // The extension starts as "untouched" so the test can tell that GetExtension leaves its output
    // alone when it returns false.
    std::string directory, file, base, extension = "untouched";
    p.GetDirectory(directory);
    p.GetFileName(file);
    p.GetBaseName(base);
    EXPECT_EQ(directory, c.directory) << c.path;
    EXPECT_EQ(file, c.file) << c.path;
    EXPECT_EQ(base, c.base) << c.path;
    EXPECT_EQ(p.GetExtension(extension), c.extension != nullptr) << c.path;
    EXPECT_EQ(extension, c.extension ? c.extension : "untouched") << c.path;
  }
}

// Replaces the text from the file name's last dot, or appends when the name has none. A dot in a
// folder name never counts.
TEST(FilePathTest, ReplaceExtensionKeepsTheFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"/x/y.jpg", "/x/y.bmp"},
      {"C:\\a.b\\c", "C:\\a.b\\c.bmp"},  // the folder's dot is not the file's
      {"/x.d/y", "/x.d/y.bmp"},
      {"noext", "noext.bmp"},
      {"clip.tar.gz", "clip.tar.bmp"},
  };
  for (const auto& [before, after] : cases) {
    CFilePath p;
    p.SetPath(before);
    p.ReplaceExtension(".bmp");
    EXPECT_EQ(p.Path(), after) << before;
  }
}

// StripSuffix cuts the file name from its last underscore up to the extension. AppendTimeStamp
// strips first, then adds "_" and YYMMDDhhmmss, so 2026-03-05 14:07:09 gives "_260305140709".
TEST(FilePathTest, TimeStampSuffixReplacesTheLastUnderscorePart) {
  CFilePath p;
  p.SetPath("D:\\x\\my_shot.bmp");
  p.StripSuffix();
  EXPECT_EQ(p.Path(), "D:\\x\\my.bmp");  // an underscore of the user's own name counts
  p.SetPath("/caps_2024/shot.bmp");
  p.StripSuffix();
  EXPECT_EQ(p.Path(), "/caps_2024/shot.bmp");  // only the file name is looked at

  p.SetPath("/caps/grab.bmp");
  p.AppendTimeStamp(LocalTime(2026, 3, 5, 14, 7, 9));
  EXPECT_EQ(p.Path(), "/caps/grab_260305140709.bmp");
  p.AppendTimeStamp(LocalTime(2026, 3, 5, 14, 7, 10));
  // The earlier stamp is stripped before the new one goes on, so repeated stamping replaces it
  // instead of stacking.
  EXPECT_EQ(p.Path(), "/caps/grab_260305140710.bmp");  // the name never grows
  p.AppendTimeStamp(LocalTime(2027, 1, 2, 3, 4, 5));
  // tm_mon counts from 0, so the stamp must add one to print January as 01.
  EXPECT_EQ(p.Path(), "/caps/grab_270102030405.bmp");  // January is 01

  p.SetPath("raw");
  p.AppendTimeStamp(LocalTime(2026, 12, 31, 23, 59, 59));
  EXPECT_EQ(p.Path(), "raw_261231235959");

  p.SetPath("/caps/now.jpg");
  p.AppendTimeStamp();
  const std::string& stamped = p.Path();
  // The name with no time given is "/caps/now_" (10 chars) plus 12 digits plus ".jpg", 26 in all,
  // so the first non-digit after position 10 is at 22.
  ASSERT_EQ(stamped.size(), std::string("/caps/now_").size() + 12 + 4) << stamped;
  EXPECT_EQ(stamped.substr(0, 10), "/caps/now_");
  EXPECT_EQ(stamped.find_first_not_of("0123456789", 10), 22u) << stamped;
  EXPECT_EQ(stamped.substr(22), ".jpg");
}

// The list order differs from the id order, so FindFileType(4) has to search by id. The entry at
// index 3 is id 2, the JPG one, and an unknown id yields nullptr.
TEST(FilePathTest, CaptureFileTypesInOrder) {
  CaptureFileSettings settings;
  EXPECT_EQ(settings.Path(), "");
  const auto& types = settings.GetFileTypes();
  ASSERT_EQ(types.size(), 5u);
  const uint32_t ids[] = {1, 5, 3, 2, 4};
  const char* extensions[] = {".bmp", ".bmp", ".yuv", ".jpg", ".tif"};
  for (size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(types[i].type, ids[i]);
    EXPECT_EQ(types[i].extension, extensions[i]);
  }
  EXPECT_EQ(types[3].filter, "JPG Files (*.jpg) | *.jpg||");
  ASSERT_NE(settings.FindFileType(4), nullptr);
  EXPECT_EQ(settings.FindFileType(4)->filter, "TIFF Files (*.tif) | *.tif||");
  EXPECT_EQ(settings.FindFileType(9), nullptr);
}

// A bare name takes the folder of the path set before. A named folder is made only if its parent
// exists. The folder of the last path given, made or not, becomes the base for the next bare name,
// as "next.bmp" shows.
TEST(FilePathTest, SetPathAndDirectoryCompletesTheNameAndCreatesOneLevel) {
  panel_test::TempFolder folder;
  const std::string caps = folder.Path() + "/caps/";
  std::filesystem::create_directories(caps);
  CaptureFileSettings settings;
  settings.SetPath(caps + "old.bmp");

  std::string path = "shot.jpg";
  settings.SetPathAndDirectory(path);
  EXPECT_EQ(path, caps + "shot.jpg");
  EXPECT_EQ(settings.Path(), path);

  path = folder.Path() + "/new/grab.bmp";
  settings.SetPathAndDirectory(path);
  EXPECT_EQ(path, folder.Path() + "/new/grab.bmp");
  EXPECT_TRUE(std::filesystem::is_directory(folder.Path() + "/new"));

  // One level only: a missing parent leaves nothing created, and the path is kept all the same.
  path = folder.Path() + "/a/b/deep.bmp";
  settings.SetPathAndDirectory(path);
  EXPECT_EQ(path, folder.Path() + "/a/b/deep.bmp");
  EXPECT_FALSE(std::filesystem::exists(folder.Path() + "/a"));

  path = "next.bmp";
  settings.SetPathAndDirectory(path);
  EXPECT_EQ(path, folder.Path() + "/a/b/next.bmp");
}

// The name is Orx2Capture.bmp. Its folder is an existing folder from XDG_PICTURES_DIR in the
// environment, else one from user-dirs.dirs with $HOME expanded and \" unescaped, else HOME.
TEST(FilePathTest, DefaultNameIsInThePicturesFolderElseHome) {
  panel_test::TempFolder folder;
  panel_test::ScopedEnv home("HOME", folder.Home().c_str());
  panel_test::ScopedEnv config("XDG_CONFIG_HOME", folder.Config().c_str());
  panel_test::ScopedEnv pictures("XDG_PICTURES_DIR", nullptr);

  std::string path;
  CFilePath::GetDefaultFileName(path);
  EXPECT_EQ(path, folder.Home() + "/Orx2Capture.bmp");

  std::ofstream(folder.Config() + "/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                        "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                        "XDG_PICTURES_DIR=\"$HOME/My \\\"Pics\\\"\"\n";
  CFilePath::GetDefaultFileName(path);
  // A pictures folder named in user-dirs.dirs but absent on disk falls back to HOME.
  EXPECT_EQ(path, folder.Home() + "/Orx2Capture.bmp");  // configured but not there
  std::filesystem::create_directories(folder.Home() + "/My \"Pics\"");
  CFilePath::GetDefaultFileName(path);
  EXPECT_EQ(path, folder.Home() + "/My \"Pics\"/Orx2Capture.bmp");

  std::filesystem::create_directories(folder.Path() + "/elsewhere");
  // The environment variable wins over the user-dirs.dirs entry once both exist.
  panel_test::ScopedEnv exported("XDG_PICTURES_DIR", (folder.Path() + "/elsewhere").c_str());
  CFilePath::GetDefaultFileName(path);
  EXPECT_EQ(path, folder.Path() + "/elsewhere/Orx2Capture.bmp");

  EXPECT_TRUE(CFilePath::IsDirectory(folder.Path()));
  EXPECT_FALSE(CFilePath::IsDirectory(path));
  EXPECT_FALSE(CFilePath::IsDirectory(""));
}

}  // namespace
