// The two modules as files: what they export, the resources the host reads before loading them, and the
// host finding them in a plug-in folder.
#include <filesystem>
#include <fstream>

#include "PluginFixture.h"

namespace plugintest {
namespace {

// The whole export list is compared as a vector, so an extra export or a different order fails the
// test.
TEST(ModuleFiles, ExportExactlyTheirEntryPoints) {
  const struct {
    const char* path;
    std::vector<std::string> exports;
  } cases[] = {{RYX_ACQUIRE_MODULE, {"ENTRYPOINT", "UIProc"}}, {RYX_EXPORT_MODULE, {"ENTRYPOINT", "ExportProc"}}};
  for (const auto& c : cases) {
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(ReadElfExports(c.path, &names, &error)) << error;
    EXPECT_EQ(names, c.exports) << c.path;
  }
}

// Spreads a four-character code into a string, most significant byte first; 0x41424344 becomes
// "ABCD".
std::string Code(uint32_t c) {
  return {static_cast<char>(c >> 24), static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c)};
}

// One string per property, made of name, key, type, description and flags joined by spaces, so a
// whole class is compared in one EXPECT_EQ.
std::vector<std::string> PropertyNames(const AeteClass& c) {
  std::vector<std::string> out;
  for (const AeteProperty& p : c.properties) {
    out.push_back(p.name + " " + Code(p.key) + " " + Code(p.type) + " " + p.description + " " +
                  std::to_string(p.flags));
  }
  return out;
}

// The first element is the enumeration id, and each enumerator follows as name, "=", its code and
// then its description with no separator.
std::vector<std::string> Enumerators(const AeteEnumeration& e) {
  std::vector<std::string> out{Code(e.id)};
  for (const AeteEnumerator& n : e.enumerators) out.push_back(n.name + "=" + Code(n.code) + n.description);
  return out;
}

TEST(ModuleFiles, AcquireResources) {
  std::string error;
  auto m = PluginModule::Load(RYX_ACQUIRE_MODULE, &error);
  ASSERT_TRUE(m) << error;
  const PiplInfo& p = m->Pipl();
  EXPECT_EQ(p.propertyCount, 5u);
  EXPECT_EQ(p.kind, kKindAcquire);
  EXPECT_EQ(p.name, "PemuHDImport...");
  // The display name is the PIPL name without its trailing "...".
  EXPECT_EQ(m->DisplayName(), "PemuHDImport");
  // The version field holds 4 in its upper 16 bits, 4 << 16 = 262144.
  EXPECT_EQ(p.version, 4u << 16);
  EXPECT_EQ(p.entryPoint, "ENTRYPOINT");
  ASSERT_TRUE(p.hasTerminology);
  EXPECT_EQ(p.terminology.version, 0u);
  EXPECT_EQ(p.terminology.cls, FourCC("orxI"));
  EXPECT_EQ(p.terminology.event, FourCC("null"));
  EXPECT_EQ(p.terminology.resourceId, 16000);
  EXPECT_EQ(p.terminology.scope, "");
  EXPECT_FALSE(p.hasModes);

  ASSERT_TRUE(m->HasAete());
  const AeteInfo& t = m->Aete();
  EXPECT_EQ(t.formatVersion, 1);
  EXPECT_EQ(t.major, 1);
  EXPECT_EQ(t.minor, 0);
  ASSERT_EQ(t.suites.size(), 1u);
  const AeteSuite& s = t.suites[0];
  EXPECT_EQ(s.vendor, "Ryx");
  EXPECT_EQ(s.description, "Adobe example plug-ins");
  EXPECT_EQ(s.id, FourCC("ryxI"));
  EXPECT_EQ(s.level, 1);
  EXPECT_EQ(s.version, 1);
  EXPECT_TRUE(s.events.empty());
  ASSERT_EQ(s.classes.size(), 2u);
  EXPECT_EQ(s.classes[0].name, "Ryx Orx2Import");
  EXPECT_EQ(s.classes[0].id, FourCC("orxI"));
  EXPECT_EQ(PropertyNames(s.classes[0]),
            (std::vector<std::string>{"<Inheritance> c@#^ Impr parent class import 4096",
                                      "multi-import MUlK MUlS multiple import info structure 20480"}));
  EXPECT_EQ(s.classes[1].name, "import info");
  EXPECT_EQ(s.classes[1].description, "class import info");
  EXPECT_EQ(PropertyNames(s.classes[1]),
            (std::vector<std::string>{"Import Board ExBd NEbo Import Board 12288",
                                      "Acquisition Mode aQcM aCqM Acquisition Mode 12288",
                                      "Capture From cFrM CFRm Capture From 12288",
                                      "Aspect Conversion aSpC bool Convert Aspect 4096"}));
  EXPECT_TRUE(s.operators.empty());
  ASSERT_EQ(s.enumerations.size(), 3u);
  // The eight board codes differ only in their first character, '1' to '8'. ImportList in the
  // fixture builds them by adding the board index, shifted left by 24, to "1Ebo".
  EXPECT_EQ(Enumerators(s.enumerations[0]),
            (std::vector<std::string>{"NEbo", "1=1Ebo", "2=2Ebo", "3=3Ebo", "4=4Ebo", "5=5Ebo", "6=6Ebo", "7=7Ebo",
                                      "8=8Ebo"}));
  EXPECT_EQ(Enumerators(s.enumerations[1]),
            (std::vector<std::string>{"CFRm", "Channel 1=1FRm", "Channel 2=2FRm", "Channel 1 and 2=bFRm"}));
  EXPECT_EQ(Enumerators(s.enumerations[2]),
            (std::vector<std::string>{"aCqM", "Frame Acquisition=fRaQ", "Field Acquisition=fIaQ"}));
}

TEST(ModuleFiles, ExportResources) {
  std::string error;
  auto m = PluginModule::Load(RYX_EXPORT_MODULE, &error);
  ASSERT_TRUE(m) << error;
  const PiplInfo& p = m->Pipl();
  EXPECT_EQ(p.propertyCount, 7u);
  EXPECT_EQ(p.kind, kKindExport);
  EXPECT_EQ(p.name, "PemuHDExport...");
  EXPECT_EQ(p.version, 4u << 16);
  EXPECT_EQ(p.entryPoint, "ENTRYPOINT");
  EXPECT_EQ(p.terminology.cls, FourCC("pemE"));
  EXPECT_EQ(p.terminology.resourceId, 16000);
  ASSERT_TRUE(p.hasModes);
  EXPECT_EQ(p.modes >> 8, 0x10);  // RGB only
  EXPECT_EQ(p.enable,
            "in (PSHOP_ImageMode, GrayScaleMode,IndexedColorMode, RGBMode,CMYKMode, HSLMode,HSBMode, "
            "MultichannelMode,DuotoneMode, LabMode)");
  const AeteSuite& s = m->Aete().suites.at(0);
  EXPECT_EQ(s.vendor, "Ryx");
  EXPECT_EQ(s.id, FourCC("ryxE"));
  ASSERT_EQ(s.classes.size(), 1u);
  EXPECT_EQ(s.classes[0].name, "PemuPlug-in");
  EXPECT_EQ(s.classes[0].id, FourCC("pemE"));
  EXPECT_EQ(PropertyNames(s.classes[0]),
            (std::vector<std::string>{"<Inheritance> c@#^ Expr parent class export 4096",
                                      "Export Board ExBd NEbo Export Board 12288",
                                      "Export Choice ExCh NCho Export Choice 12288",
                                      "Aspect Conversion aSpC bool Convert Aspect 4096",
                                      "Vertical Filter vEfR bool Filter Image Vertically 4096"}));
  ASSERT_EQ(s.enumerations.size(), 2u);
  // Only the second enumeration, the export choice, is spelled out here.
  EXPECT_EQ(Enumerators(s.enumerations[1]),
            (std::vector<std::string>{"NCho", "Channel 1=OCho", "Channel 2=TCho", "Video and Key=KCho"}));
}

TEST(ModuleFiles, TheHostFindsEachKindInAPluginFolder) {
  // mkdtemp replaces the XXXXXX in place and creates the folder, so the template must be a
  // writable char array.
  char tmpl[] = "/tmp/ryx-plugins-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // The two modules get different extensions, and each search by kind must return only its own
  // file. The text file and the subfolder are skipped.
  std::filesystem::copy_file(RYX_ACQUIRE_MODULE, dir / "PemuHDImport.8ba");
  std::filesystem::copy_file(RYX_EXPORT_MODULE, dir / "RavuHDExport.8be");
  std::ofstream(dir / "notes.txt") << "not a module";
  std::filesystem::create_directory(dir / "sub");
  EXPECT_EQ(FindModules(dir, kKindAcquire), std::vector<std::string>{(dir / "PemuHDImport.8ba").string()});
  EXPECT_EQ(FindModules(dir, kKindExport), std::vector<std::string>{(dir / "RavuHDExport.8be").string()});
  std::string error;
  // The text file is also loaded directly, to check that the loader names why it refused it.
  EXPECT_FALSE(PluginModule::Load((dir / "notes.txt").string(), &error));
  EXPECT_NE(error.find("not a 64-bit ELF file"), std::string::npos) << error;
  // The folder is removed only if no ASSERT has returned from the test before this point.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace plugintest
