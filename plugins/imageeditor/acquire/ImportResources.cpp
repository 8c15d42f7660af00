// The acquire module's resources: its PIPL and scripting terminology, which the host reads from the file,
// and its strings.
#include <string_view>

#include "AcquireModule.h"
#include "pihost/PluginUtilities.h"
#include "ryx/imagehost/resources.h"

namespace acquire {
namespace {

using imagehost::FourCC;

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
  const char names[8][2] = {"1", "2", "3", "4", "5", "6", "7", "8"};
  for (uint32_t n = 0; n < 8; ++n) a.Enumerator(names[n], FourCC("1Ebo") + (n << 24), "");
  a.Enumeration(FourCC("CFRm"), 3);
  a.Enumerator("Channel 1", FourCC("1FRm"), "");
  a.Enumerator("Channel 2", FourCC("2FRm"), "");
  a.Enumerator("Channel 1 and 2", FourCC("bFRm"), "");
  a.Enumeration(FourCC("aCqM"), 2);
  a.Enumerator("Frame Acquisition", FourCC("fRaQ"), "");
  a.Enumerator("Field Acquisition", FourCC("fIaQ"), "");
  return a.b;
}();

constexpr auto kDirectory = imagehost::MakeResourceDirectory<2048>(kPipl, kAete);
static_assert(std::string_view(imagehost::kResourceSection) == ".ryx_pirsrc");
[[gnu::section(".ryx_pirsrc"), gnu::used]] constexpr auto kResourceBytes = imagehost::Trim<kDirectory.size>(kDirectory);

constexpr pihost::StringEntry kStrings[] = {
    {kStringAbout,
     "PemuHDImport\n\nVersion 4.0\nAcquires a frame from a Ryx video board.\nCopyright Ryx. All rights reserved."},
    {kStringAbout + 1, "PemuHDImport"},
};

}  // namespace
}  // namespace acquire

std::span<const pihost::StringEntry> pihost::ModuleStrings() { return acquire::kStrings; }
