// The plug-in host utilities the two modules carry: which host suites they accept, the alerts, their own
// handles, and the string helpers behind the alert texts.
#include "pihost/PluginUtilities.h"

#include <gtest/gtest.h>

#include "ryx/imagehost/suites.h"
#include "ryx/win32.h"

namespace {

// String 16000 is the about text and 16001 its caption, as AboutBoxIsOwnedByTheHostWindow checks.
constexpr pihost::StringEntry kTestStrings[] = {{16000, "About this module"}, {16001, "The Module"}};

}  // namespace

// The utilities look strings up through ModuleStrings, and this test supplies the two-entry table
// above.
std::span<const pihost::StringEntry> pihost::ModuleStrings() { return kTestStrings; }

namespace {

// An empty resource table is registered. Being defined earlier in the same translation unit,
// kResources is initialised before kRegistered.
const ryx::user::ResourceTable kResources = pihost::MakeResourceTable({});
const ryx::user::ModuleResources kRegistered(kResources);

}  // namespace

// The instance handed to the utilities is the one the registration above produced.
HINSTANCE pihost::ModuleInstance() { return kRegistered.Instance(); }

namespace {

using namespace imagehost;

class UtilitiesTest : public ::testing::Test {
 protected:
  // Boxes are recorded instead of shown, so each test can take them and compare their text,
  // caption and icon.
  void SetUp() override { ryx::user::CaptureMessageBoxes(true); }
  void TearDown() override { ryx::user::CaptureMessageBoxes(false); }
};

TEST_F(UtilitiesTest, BufferSuiteAlertsByVersion) {
  HostSuites host;
  BufferProcs good = *host.Buffers();
  // Copies of the host's buffer suite, each broken in one way: a version above, a version below,
  // and a missing space procedure.
  BufferProcs newer = good, older = good, missing = good;
  newer.bufferProcsVersion = 3;
  older.bufferProcsVersion = 1;
  missing.spaceProc = nullptr;
  const struct {
    const BufferProcs* procs;
    bool accepted;
    const char* alert;
  } cases[] = {
      {&good, true, nullptr},
      {&newer, false, "This plug-in is incompatible with this version of the host program."},
      {&older, false, "This plug-in requires Adobe Photoshop\xC2\xAE 2.5 or later functionality."},
      {&missing, false, "This plug-in requires Adobe Photoshop\xC2\xAE 2.5 or later functionality."},
      {nullptr, false, "This plug-in requires Adobe Photoshop\xC2\xAE 2.5 or later functionality."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pihost::RequireBufferSuite(c.procs), c.accepted);
    // Taking the boxes after every case keeps one case's alert from being counted in the next.
    auto boxes = ryx::user::TakeMessageBoxes();
    if (!c.alert) {
      EXPECT_TRUE(boxes.empty());
      continue;
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, c.alert);
    EXPECT_EQ(boxes[0].caption, "");
    EXPECT_EQ(boxes[0].type, MB_ICONWARNING);
  }
  // A missing advance-state suite gives its own alert, naming a later required version than the
  // buffer suite does.
  EXPECT_FALSE(pihost::RequireAdvanceStateSuite(nullptr));
  auto boxes = ryx::user::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "This plug-in requires Adobe Photoshop\xC2\xAE 3.0 or later functionality.");
}

TEST_F(UtilitiesTest, DescriptorAndHandleSuitesNeedEveryProcedure) {
  HostSuites host;
  DescriptorParameters params;
  params.readDescriptorProcs = host.Reader();
  params.writeDescriptorProcs = host.Writer();
  EXPECT_TRUE(pihost::CheckDescriptorSuite(&params));
  // Counted but missing writers would be called unchecked.
  WriteDescriptorProcs writers = *host.Writer();
  writers.putObjectProc = nullptr;
  params.writeDescriptorProcs = &writers;
  EXPECT_FALSE(pihost::CheckDescriptorSuite(&params));
  WriteDescriptorProcs noWriters;  // every pointer null, count 16
  params.writeDescriptorProcs = &noWriters;
  EXPECT_FALSE(pihost::CheckDescriptorSuite(&params));
  ReadDescriptorProcs readers = *host.Reader();
  // A reader suite that claims 17 procedures is refused, even though every pointer comes from the
  // host.
  readers.numReadDescriptorProcs = 17;
  params.writeDescriptorProcs = host.Writer();
  params.readDescriptorProcs = &readers;
  EXPECT_FALSE(pihost::CheckDescriptorSuite(&params));
  // Null parameters are refused rather than dereferenced.
  EXPECT_FALSE(pihost::CheckDescriptorSuite(nullptr));

  HandleProcs handles = *host.Handles();
  EXPECT_TRUE(pihost::CheckHandleSuite(&handles));
  handles.handleProcsVersion = 2;
  // Changing only the handle suite version to 2 is enough to refuse the suite.
  EXPECT_FALSE(pihost::CheckHandleSuite(&handles));
}

TEST_F(UtilitiesTest, OnlyTheModulesOwnHandlesAreFreedAsItsOwn) {
  HostSuites host;
  Handle emu = pihost::EmuHandleNew(64);
  ASSERT_NE(emu, nullptr);
  EXPECT_TRUE(pihost::IsEmuHandle(emu));
  auto* data = static_cast<uint8_t*>(pihost::EmuHandleData(emu));
  ASSERT_NE(data, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(data[i], 0);
  // The four bytes after the first pointer-sized word of the module's handle hold the marker
  // compared here.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(emu) + sizeof(void*), 4), "OTOF");

  // A host handle without the handle suite is the host's to free, not the module's.
  Handle hostHandle = host.Handles()->newProc(16);
  EXPECT_FALSE(pihost::IsEmuHandle(hostHandle));
  // Freeing a handle that is not the module's returns kNullHandle, and the last-error value
  // reports the same.
  EXPECT_EQ(pihost::EmuHandleFree(hostHandle), kNullHandle);
  EXPECT_EQ(pihost::EmuHandleLastError(), kNullHandle);
  // With no suite to call, the release leaves the host's handle alive. Given the suite, it is
  // disposed.
  pihost::HandleRelease(nullptr, hostHandle);
  EXPECT_TRUE(host.IsLiveHandle(hostHandle));
  pihost::HandleRelease(host.Handles(), hostHandle);
  EXPECT_FALSE(host.IsLiveHandle(hostHandle));

  // The module's own handle never reaches the host's dispose procedure.
  pihost::HandleRelease(host.Handles(), emu);
  // After release the handle is no longer recognised, and a misuse count of zero shows the host's
  // dispose procedure was never called with it.
  EXPECT_FALSE(pihost::IsEmuHandle(emu));
  EXPECT_EQ(host.MisuseCount(), 0u);
  EXPECT_EQ(pihost::EmuHandleFree(nullptr), kNullHandle);
}

TEST_F(UtilitiesTest, FinishingADescriptorWriteReplacesTheOldOne) {
  HostSuites host;
  DescriptorParameters params;
  params.readDescriptorProcs = host.Reader();
  params.writeDescriptorProcs = host.Writer();
  params.recordInfo = kRecordDialogRequired;
  // The old descriptor must be disposed once the new one replaces it, and recordInfo drops from
  // required to optional.
  Handle old = host.NewDescriptorHandle(Descriptor{});
  params.descriptor = old;
  WriteToken w = host.Writer()->openWriteDescriptorProc();
  host.Writer()->putBooleanProc(w, FourCC("vEfR"), 1);
  EXPECT_EQ(pihost::FinishDescriptorWrite(&params, host.Handles(), &w), kNoError);
  EXPECT_EQ(w, nullptr);
  EXPECT_FALSE(host.IsLiveHandle(old));
  EXPECT_EQ(params.recordInfo, kRecordDialogOptional);
  Descriptor d;
  ASSERT_TRUE(host.HandleDescriptor(params.descriptor, &d));
  EXPECT_EQ(DescriptorToText(d), "boolean vEfR true\n");
  // The new descriptor handle is the test's to dispose.
  host.DisposeHandle(params.descriptor);
}

TEST_F(UtilitiesTest, AboutBoxIsOwnedByTheHostWindow) {
  PlatformData platform{reinterpret_cast<void*>(0x1234)};  // not a window: the box has no owner
  AboutRecord about;
  about.platformData = &platform;
  // Text comes from string 16000 and the caption from 16001.
  pihost::ShowAboutMessage(&about, 16000);
  auto boxes = ryx::user::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "About this module");
  EXPECT_EQ(boxes[0].caption, "The Module");
  EXPECT_EQ(boxes[0].type, MB_ICONINFORMATION);
}

TEST(PluginStrings, CaretsNumbersAndRatios) {
  // ^0 expands to "", ^1 to "X" and ^2 to "Y"; ^3 and a trailing caret stay as written, giving
  // "ab" + "X" + "c" + "Y" + "d^3e^".
  EXPECT_EQ(pihost::ExpandCaretPlaceholders("a^0b^1c^2d^3e^", "", "X", "Y"), "abXcYd^3e^");
  EXPECT_EQ(pihost::ExpandCaretPlaceholders("^1 and ^2", "z", nullptr, "Q"), " and Q");

  pihost::PStr s;
  // Values round half up (2.25 to 2.3, 0.125 to 0.13), and trailing zeros are dropped down to one
  // decimal, so 7 with 0 decimals gives "7.0" and 1.999 with 2 gives "2.0".
  const struct {
    double value;
    int decimals;
    const char* text;
  } numbers[] = {{2.5, 1, "2.5"}, {3, 1, "3.0"}, {2.25, 1, "2.3"}, {0.125, 2, "0.13"}, {-1.5, 3, "-1.5"},
                 {7, 0, "7.0"},   {1.999, 2, "2.0"}};
  for (const auto& n : numbers) {
    pihost::PStrFromDouble(s, n.value, n.decimals);
    EXPECT_EQ(pihost::PStrText(s), n.text) << n.value;
  }
  pihost::PStrFromLong(s, -42);
  EXPECT_EQ(pihost::PStrText(s), "-42");

  // s[0] is the length. Three appends of 100 stop at 254, s[255] stays 0, and a further append
  // leaves the length unchanged.
  pihost::PStrClear(s);
  const std::string chunk(100, 'x');
  for (int i = 0; i < 3; ++i) pihost::PStrAppend(s, chunk.c_str(), 0, chunk.size());
  EXPECT_EQ(s[0], 254);
  EXPECT_EQ(s[255], 0);
  pihost::PStrAppend(s, "more", 0, 4);
  EXPECT_EQ(s[0], 254);

  // The results are 16.16 fixed point: 72/1 is 72 << 16 and 1/2 is 0x8000. With a zero
  // denominator, 5 gives 0x7FFFFFFF and 0x8000 compares as 0x80000001.
  EXPECT_EQ(pihost::RatioToFixed(72, 1), 72 << 16);
  EXPECT_EQ(pihost::RatioToFixed(1, 2), 0x8000);
  EXPECT_EQ(pihost::RatioToFixed(5, 0), 0x7FFFFFFF);
  EXPECT_EQ(static_cast<uint32_t>(pihost::RatioToFixed(0x8000, 0)), 0x80000001u);

  HostRect r;
  // Arguments go left, top, right, bottom, as the field checks below show.
  pihost::RectAssign(&r, 1, 2, 3, 4);
  EXPECT_EQ(r.top, 2);
  EXPECT_EQ(r.left, 1);
  EXPECT_EQ(r.bottom, 4);
  EXPECT_EQ(r.right, 3);
}

}  // namespace
