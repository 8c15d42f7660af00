// The export module's resources: its PIPL and scripting terminology, which the host reads from the file,
// and its strings.
#include <string_view>

#include "ExportModule.h"
#include "pihost/PluginUtilities.h"
#include "ryx/imagehost/resources.h"

namespace exporter {
namespace {

using imagehost::FourCC;

// The PIPL declares an export module with the RGB mode flag, the named entry point and a
// terminology entry. That entry ties the scripting class 'pemE' to string 16000, which is
// kStringAbout below.
constexpr auto kPipl = imagehost::PiplBuilder<>()
                           .Kind(imagehost::kKindExport)
                           .Name("PemuHDExport...")
                           .Version(4, 0)
                           .EntryPoint("ENTRYPOINT")
                           .Terminology(0, FourCC("pemE"), FourCC("null"), 16000, "")
                           .Modes(imagehost::kModeFlagRGB)
                           .Enable("in (PSHOP_ImageMode, GrayScaleMode,IndexedColorMode, RGBMode,CMYKMode, "
                                   "HSLMode,HSBMode, MultichannelMode,DuotoneMode, LabMode)")
                           .b;

// Each Count must equal the number of entries that follow it, or the host misreads the rest. Here
// that means one class with five properties, and two enumerations holding 8 and 3 enumerators. The
// property keys and enumeration types are the same ones ExportScripting reads and writes.
constexpr auto kAete = [] {
  imagehost::AeteBuilder<> a;
  a.Header(1).Suite("Ryx", "Ryx Pemu HD export plug-in", FourCC("ryxE"), 1, 1);
  a.Count(0);  // events
  a.Count(1);  // classes
  a.Class("PemuPlug-in", FourCC("pemE"), "Sends an image to a Pemu HD board").Count(5);
  a.Property("<Inheritance>", FourCC("c@#^"), FourCC("Expr"), "parent class export", 0x1000);
  a.Property("Export Board", FourCC("ExBd"), FourCC("NEbo"), "Export Board", 0x3000);
  a.Property("Export Choice", FourCC("ExCh"), FourCC("NCho"), "Export Choice", 0x3000);
  a.Property("Aspect Conversion", FourCC("aSpC"), FourCC("bool"), "Convert Aspect", 0x1000);
  a.Property("Vertical Filter", FourCC("vEfR"), FourCC("bool"), "Filter Image Vertically", 0x1000);
  a.Count(0);  // elements
  a.Count(0);  // comparison operators
  a.Count(2);  // enumerations
  a.Enumeration(FourCC("NEbo"), 8);
  const char names[8][2] = {"1", "2", "3", "4", "5", "6", "7", "8"};
  // Each name is one digit plus its terminator. The ID adds n to the leading byte, so n = 2 gives
  // "3Ebo"; boards 0..7 become "1Ebo".."8Ebo", as ExportScripting expects.
  for (uint32_t n = 0; n < 8; ++n) a.Enumerator(names[n], FourCC("1Ebo") + (n << 24), "");
  a.Enumeration(FourCC("NCho"), 3);
  // The order Channel 1, Channel 2, Video and Key matches kChoices and the ChannelChoice values 0,
  // 1, 2.
  a.Enumerator("Channel 1", FourCC("OCho"), "");
  a.Enumerator("Channel 2", FourCC("TCho"), "");
  a.Enumerator("Video and Key", FourCC("KCho"), "");
  return a.b;
}();

// Packs the PIPL and aete into one directory of at most 2048 bytes. Trim then cuts it to the bytes
// actually used.
constexpr auto kDirectory = imagehost::MakeResourceDirectory<2048>(kPipl, kAete);
// Keeps the section name written in the attribute below in step with the library's constant.
static_assert(std::string_view(imagehost::kResourceSection) == ".ryx_pirsrc");
// gnu::used keeps the array in the binary although no code refers to it, so it can be read from
// the file.
[[gnu::section(".ryx_pirsrc"), gnu::used]] constexpr auto kResourceBytes = imagehost::Trim<kDirectory.size>(kDirectory);

// Strings are looked up by ID: the about text at kStringAbout and the short name at the next ID.
constexpr pihost::StringEntry kStrings[] = {
    {kStringAbout,
     "PemuHDExport\n\nVersion 4.0\nSends an image to a Ryx video board.\nCopyright Ryx. All rights reserved."},
    {kStringAbout + 1, "PemuHDExport"},
};

using namespace ryx::user;

// "EXPORTPARAM": board, channel and the vertical filter. The resolution and aspect controls are hidden and
// never read or set.
DialogResource ExportDialogTemplate() {
  DialogResource d;
  d.name = kExportDialog;
  d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
  d.cx = 184;
  d.cy = 74;
  d.caption = "Pemu-HD Export";
  d.font = "MS Sans Serif";
  d.font_size = 8;
  d.items = {
      DefPushButton("OK", IDOK, 127, 8, 50, 14),
      PushButton("Cancel", IDCANCEL, 127, 26, 50, 14),
      LText("Export To", IDC_STATIC, 13, 3, 41, 8),
      ComboBox(kItemBoard, 13, 13, 90, 44, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP),
      ComboBox(kItemChannel, 13, 32, 90, 40, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP),
      AutoCheckBox("Vertical Filter Image", kItemFilter, 14, 52, 77, 10),
      RadioButton("8 Bit", 1000, 117, 46, 30, 10),
      RadioButton("10 Bit", 1001, 120, 47, 34, 10, WS_DISABLED),
      AutoCheckBox("Aspect Ratio Conversion", 1002, 83, 47, 94, 10),
      GroupBox("Output Resolution", IDC_STATIC, 109, 46, 35, 15),
  };
  // Hides every item from index 6 on: both radio buttons, the aspect checkbox and the group box.
  // Reordering the list changes which controls are hidden.
  for (size_t i = 6; i < d.items.size(); ++i) d.items[i].hidden = true;
  return d;
}

// Built at static initialization; ModuleInstance below returns the instance that kRegistered
// holds.
const ResourceTable kResources = pihost::MakeResourceTable({ExportDialogTemplate()});
const ModuleResources kRegistered(kResources);

}  // namespace
}  // namespace exporter

std::span<const pihost::StringEntry> pihost::ModuleStrings() { return exporter::kStrings; }
HINSTANCE pihost::ModuleInstance() { return exporter::kRegistered.Instance(); }
