// What the module tests share: an in-process board host with the boards a test names, the host's suites,
// the modules loaded from the build, descriptors written the way the modules' terminology reads them, and
// the board's frames read back.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devlib/LineConversions.h"
#include "devlib/Registers.h"
#include "devlib/VideoTypes.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/imagehost/descriptor.h"
#include "ryx/imagehost/module.h"
#include "ryx/imagehost/session.h"
#include "ryx/imagehost/suites.h"
#include "ryx/plugintest/steps.h"
#include "ryx/sim/board.h"
#include "ryx/win32.h"
#include "ryx/winuser.h"

NTSTATUS DriverEntry(DRIVER_OBJECT* DriverObject, UNICODE_STRING* RegistryPath);

namespace plugintest {

using namespace imagehost;
using ryx::boardhost::BoardSpec;

// A board running a format, with that format on the inputs named.
inline BoardSpec Board(uint32_t id, uint32_t input1 = 0, uint32_t input2 = 0) {
  BoardSpec b;
  b.board_id = id;
  b.input1_format = input1;
  b.input2_format = input2;
  return b;
}

// Register 0 for a standard and rate code.
inline uint32_t GlobalControl(uint32_t standard, uint32_t rate) { return standard << 7 | (rate & 7); }

inline DescriptorItem Enum(const char (&key)[5], const char (&type)[5], const char (&value)[5]) {
  DescriptorItem it;
  it.key = FourCC(key);
  it.type = kTypeEnumerated;
  it.code = FourCC(type);
  it.value = FourCC(value);
  return it;
}

inline DescriptorItem Bool(const char (&key)[5], bool value) {
  DescriptorItem it;
  it.key = FourCC(key);
  it.type = kTypeBoolean;
  it.boolean = value;
  return it;
}

struct ImportEntry {
  int board = 0;
  int source = 0;  // 0 Input1, 1 Input2, 2 both
  bool frame = true;
  bool aspect = false;
};

// The descriptor of a recorded run of imports, as the acquire module writes it.
inline Descriptor ImportList(const std::vector<ImportEntry>& entries) {
  static const uint32_t kSources[] = {FourCC("1FRm"), FourCC("2FRm"), FourCC("bFRm")};
  Descriptor d;
  DescriptorItem count;
  count.key = FourCC("MUlK");
  count.type = kTypeCount;
  count.value = static_cast<uint32_t>(entries.size());
  d.items.push_back(count);
  for (const ImportEntry& e : entries) {
    DescriptorItem object;
    object.key = FourCC("MUlK");
    object.type = kTypeObject;
    object.code = FourCC("MUlS");
    object.object = std::make_shared<Descriptor>();
    DescriptorItem board = Enum("ExBd", "NEbo", "1Ebo");
    board.value += static_cast<uint32_t>(e.board) << 24;
    object.object->items.push_back(board);
    object.object->items.push_back(Enum("aQcM", "aCqM", e.frame ? "fRaQ" : "fIaQ"));
    object.object->items.push_back(Bool("aSpC", e.aspect));
    DescriptorItem source = Enum("cFrM", "CFRm", "1FRm");
    source.value = kSources[e.source];
    object.object->items.push_back(source);
    d.items.push_back(object);
  }
  return d;
}

// Images the export tests send: a pattern that differs at every pixel, or one value throughout.
inline Document Pattern(int width, int height, int planes) {
  Document d;
  d.width = width;
  d.height = height;
  d.planes = planes;
  d.pixels.resize(static_cast<size_t>(width) * height * planes);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = d.At(x, y);
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>(x + y * 3);
      p[2] = static_cast<uint8_t>(x ^ y);
      if (planes == 4) p[3] = static_cast<uint8_t>(x + y + 1);
    }
  }
  return d;
}

inline Document Flat(int width, int height, uint8_t value) {
  Document d = Pattern(width, height, 3);
  std::fill(d.pixels.begin(), d.pixels.end(), value);
  return d;
}

// Replaying a descriptor without the dialog.
inline RunOptions Replay(const Descriptor& d) {
  RunOptions o;
  o.playInfo = kPlayDialogOptional;
  o.descriptor = d;
  return o;
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Windows of the test are drawn offscreen; their cross-process channel lives in the test's own folder.
    char tmpl[] = "/tmp/ryx-plugin-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);  // Qt's runtime files too
    setenv("RYX_WINDOWS", (folder_ + "/windows").c_str(), 1);
    ryx::user::CaptureMessageBoxes(true);
  }
  void TearDown() override {
    if (host_window_) DestroyWindow(host_window_);
    acquire_.reset();
    exporter_.reset();
    ryx::user::CaptureMessageBoxes(false);
    host_.reset();
    std::filesystem::remove_all(folder_);
  }

  // The editor's main window, which the modules' dialogs sit over.
  HWND HostWindow() {
    if (!host_window_) {
      WNDCLASSEXA wc{sizeof(wc), 0, DefWindowProcA, 0, 0, GetModuleHandleA(nullptr), nullptr, nullptr, nullptr,
                     nullptr, "PluginTestHost", nullptr};
      RegisterClassExA(&wc);
      host_window_ = CreateWindowExA(0, "PluginTestHost", "Image Editor", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 800,
                                     600, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    }
    return host_window_;
  }
  // Options for a run that shows the dialog over the host window.
  RunOptions Interactive() {
    RunOptions o;
    o.playInfo = kPlayDialogDisplay;
    o.hostWindow = HostWindow();
    return o;
  }

  void StartBoards(std::vector<BoardSpec> boards) {
    host_.reset();
    host_ = std::make_unique<ryx::boardhost::TestHost>(DriverEntry, std::move(boards));
    ASSERT_TRUE(host_->Ok()) << host_->Error();
  }
  ryx::sim::Board& BoardModel(size_t n) { return host_->host().Board(n); }

  PluginModule& Acquire() {
    if (!acquire_) {
      std::string error;
      acquire_ = PluginModule::Load(RYX_ACQUIRE_MODULE, &error);
      EXPECT_TRUE(acquire_) << error;
    }
    return *acquire_;
  }
  PluginModule& Export() {
    if (!exporter_) {
      std::string error;
      exporter_ = PluginModule::Load(RYX_EXPORT_MODULE, &error);
      EXPECT_TRUE(exporter_) << error;
    }
    return *exporter_;
  }


  // Bytes of line `line` of the frame on air on a channel.
  std::vector<uint8_t> OutputLine(size_t board, int channel, size_t line, size_t bytes) {
    const std::vector<uint8_t> frame = BoardModel(board).OutputFrame(channel);
    if (frame.size() < (line + 1) * bytes) return {};
    return std::vector<uint8_t>(frame.begin() + static_cast<ptrdiff_t>(line * bytes),
                                frame.begin() + static_cast<ptrdiff_t>((line + 1) * bytes));
  }

  std::vector<ryx::user::MessageBoxRecord> Boxes() { return ryx::user::TakeMessageBoxes(); }

  std::string folder_;
  HWND host_window_ = nullptr;
  ryx::plugintest::Steps steps_;
  HostSuites suites_;
  std::unique_ptr<ryx::boardhost::TestHost> host_;
  std::unique_ptr<PluginModule> acquire_;
  std::unique_ptr<PluginModule> exporter_;
};

}  // namespace plugintest
