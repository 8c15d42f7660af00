// The acquire module's resources: its PIPL and scripting terminology, which the host reads from the file,
// and its strings.
#include <string_view>

#include "AcquireModule.h"
#include "pihost/PluginUtilities.h"
#include "ryx/imagehost/resources.h"

namespace acquire {
namespace {

using imagehost::FourCC;

// The PIPL declares the module as an acquire kind with its name, version and entry point; its
// terminology names the class "orxI" that kAete defines, so the two must change together.
constexpr auto kPipl = imagehost::PiplBuilder<>()
                           .Kind(imagehost::kKindAcquire)
                           .Name("PemuHDImport...")
                           .Version(4, 0)
                           .EntryPoint("ENTRYPOINT")
                           .Terminology(0, FourCC("orxI"), FourCC("null"), 16000, "")
                           .b;

constexpr auto kAete = [] {
  imagehost::AeteBuilder<> a;
  a.Header(1).Suite("Ryx", "Adobe example plug-ins", FourCC("ryxI"), 1, 1);
  // Each Count gives the number of items that the calls after it add and must stay equal to them:
  // two classes follow, each with its own property count, then three enumerations.
  a.Count(0);  // events
  a.Count(2);  // classes
  a.Class("Ryx Orx2Import", FourCC("orxI"), "Orx2Import plug-in").Count(2);
  a.Property("<Inheritance>", FourCC("c@#^"), FourCC("Impr"), "parent class import", 0x1000);
  a.Property("multi-import", FourCC("MUlK"), FourCC("MUlS"), "multiple import info structure", 0x5000);
  a.Count(0);  // elements
  a.Class("import info", FourCC("MUlS"), "class import info").Count(4);
  a.Property("Import Board", FourCC("ExBd"), FourCC("NEbo"), "Import Board", 0x3000);
  a.Property("Acquisition Mode", FourCC("aQcM"), FourCC("aCqM"), "Acquisition Mode", 0x3000);
  a.Property("Capture From", FourCC("cFrM"), FourCC("CFRm"), "Capture From", 0x3000);
  a.Property("Aspect Conversion", FourCC("aSpC"), FourCC("bool"), "Convert Aspect", 0x1000);
  a.Count(0);  // elements
  a.Count(0);  // comparison operators
  a.Count(3);  // enumerations
  a.Enumeration(FourCC("NEbo"), 8);
  // Each name is one digit plus its terminator; enumerator n's code is "1Ebo" with n added to its
  // first character, so boards 0 to 7 get "1Ebo" to "8Ebo", the codes ImportScripting writes and
  // reads.
  const char names[8][2] = {"1", "2", "3", "4", "5", "6", "7", "8"};
  for (uint32_t n = 0; n < 8; ++n) a.Enumerator(names[n], FourCC("1Ebo") + (n << 24), "");
  a.Enumeration(FourCC("CFRm"), 3);
  // The three channel codes, in this order, match kSources in ImportScripting and so capture
  // sources 0, 1 and 2.
  a.Enumerator("Channel 1", FourCC("1FRm"), "");
  a.Enumerator("Channel 2", FourCC("2FRm"), "");
  a.Enumerator("Channel 1 and 2", FourCC("bFRm"), "");
  a.Enumeration(FourCC("aCqM"), 2);
  a.Enumerator("Frame Acquisition", FourCC("fRaQ"), "");
  a.Enumerator("Field Acquisition", FourCC("fIaQ"), "");
  return a.b;
}();

// The resource bytes are built into a 2048-byte directory at compile time, then trimmed to the
// size they use.
constexpr auto kDirectory = imagehost::MakeResourceDirectory<2048>(kPipl, kAete);
// The section attribute below needs a literal, so this check keeps it equal to the name the host
// header declares.
static_assert(std::string_view(imagehost::kResourceSection) == ".ryx_pirsrc");
// gnu::used keeps the table in the binary although no code reads it.
[[gnu::section(".ryx_pirsrc"), gnu::used]] constexpr auto kResourceBytes = imagehost::Trim<kDirectory.size>(kDirectory);

constexpr pihost::StringEntry kStrings[] = {
    {kStringAbout,
     "PemuHDImport\n\nVersion 4.0\nAcquires a frame from a Ryx video board.\nCopyright Ryx. All rights reserved."},
    {kStringAbout + 1, "PemuHDImport"},
};

using namespace ryx::user;

// "UIPARAM": board, capture source and acquisition mode. The aspect check box is hidden, as it always was; the
// procedure keeps it all the same.
DialogResource ImportDialogTemplate() {
  DialogResource d;
  d.name = kImportDialog;
  d.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFONT;
  d.x = 68;
  d.y = 28;
  d.cx = 162;
  d.cy = 106;
  d.caption = "PemuImport";
  d.font = "Helv";
  d.font_size = 8;
  d.items = {
      DefPushButton("&Import", kItemImport, 103, 25, 46, 14),
      PushButton("&Done", kItemDone, 104, 50, 46, 14),
      CheckBox("Aspect Conversion", kItemAspect, 15, 86, 80, 10),
      GroupBox("", IDC_STATIC, 6, 5, 150, 96),
      LText("Capture From", IDC_STATIC, 14, 16, 80, 8),
      ComboBox(kItemBoard, 13, 26, 80, 70, CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP),
      ComboBox(kItemSource, 14, 51, 80, 65, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP),
      LText("Acquisition Mode", IDC_STATIC, 14, 69, 80, 8),
      ComboBox(kItemMode, 13, 79, 80, 60, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP),
  };
  // Index 2 is the check box in the list above; reordering the items would hide another control.
  d.items[2].hidden = true;
  return d;
}

// kRegistered is built from this table during static initialization, and ModuleInstance hands out
// its instance, which CreateDialogParamA needs to find "UIPARAM".
const ResourceTable kResources = pihost::MakeResourceTable({ImportDialogTemplate()});
const ModuleResources kRegistered(kResources);

}  // namespace
}  // namespace acquire

std::span<const pihost::StringEntry> pihost::ModuleStrings() { return acquire::kStrings; }
HINSTANCE pihost::ModuleInstance() { return acquire::kRegistered.Instance(); }
