// The designs the board host installs for the driver: one for every name the driver's loader asks for, and
// an install that keeps what is already there.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "devlib/BitfileWriter.h"
#include "ryx/boardhost/shipped_bitfiles.h"
#include "windriver/bitfile_loader.h"

namespace ryx::boardhost {
namespace {

// Every name the loader can ask for is shipped, and each switch design classifies as its own type.
TEST(ShippedBitfiles, CoverTheLoaderTables) {
  auto shipped = [](const char* name) -> const ShippedBitfile* {
    for (const ShippedBitfile& f : ShippedBitfiles())
      if (f.file_name == name) return &f;
    return nullptr;
  };
  for (ULONG id : {0x10111900u, 0x10113800u, 0x10113801u, 0x10128600u, 0x10148300u, 0x10156100u, 0x10174700u,
                   0x10182800u, 0x10183400u, 0x10184500u, 0x10196500u})
    EXPECT_NE(shipped(StartupBitfileName(id)), nullptr) << std::hex << id;
  for (ULONG type = 1; type <= 8; ++type) {
    bool found = false;
    for (const ShippedBitfile& f : ShippedBitfiles()) {
      const char* name = SwitchBitfileName(f.board_id, type);
      if (!name || f.file_name != name) continue;
      found = true;
      EXPECT_EQ(ClassifyDesign(f.board_id, f.design_name.c_str(), f.design_name.size() + 1), type) << name;
    }
    EXPECT_TRUE(found) << type;
  }
  for (const ShippedBitfile& f : ShippedBitfiles()) {
    std::vector<uint8_t> bytes = BuildShippedBitfile(f);
    ASSERT_FALSE(bytes.empty()) << f.file_name;
    EXPECT_LE(BitfileHeaderSize({f.design_name, "ryxsim", "2005/06/17", "12:00:00"}), kBitfileMaxHeaderSize);
  }
}

TEST(ShippedBitfiles, InstallKeepsFilesAlreadyThere) {
  char tmpl[] = "/tmp/ryx-shipped-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string folder = std::string(tmpl) + "/drivers";
  std::filesystem::create_directories(folder);
  { std::ofstream(folder + "/pemu2_top.bit") << "mine"; }
  std::string error;
  ASSERT_TRUE(InstallShippedBitfiles(folder, &error)) << error;
  EXPECT_EQ(std::filesystem::file_size(folder + "/pemu2_top.bit"), 4u);
  for (const ShippedBitfile& f : ShippedBitfiles()) {
    if (f.file_name == "pemu2_top.bit") continue;
    std::ifstream in(folder + "/" + f.file_name, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, BuildShippedBitfile(f)) << f.file_name;
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace ryx::boardhost
