/*
 * Builds the simulated bitfiles shipped with the host from a fixed table of designs. Each design
 * becomes a set of header fields plus a 1024-byte configuration stream made from its board id and
 * type. BuildShippedBitfile assembles one file in memory, and InstallShippedBitfiles writes every
 * table entry into a folder. Both paths take their inputs from FieldsOf and ConfigOf, so the two
 * forms are built from the same fields and stream.
 */
#include "ryx/boardhost/shipped_bitfiles.h"

#include <filesystem>

#include "devlib/BitfileWriter.h"
#include "ryx/sim/fpga_stream.h"

namespace ryx::boardhost {
namespace {

// Small designs: the loader streams them one byte per read and per register store.
constexpr size_t kPayloadSize = 1024;

// Only the design name differs between designs; part name, date and time are the same for every
// entry.
BitfileFields FieldsOf(const ShippedBitfile& design) {
  BitfileFields fields;
  fields.design_name = design.design_name;
  fields.part_name = "ryxsim";
  fields.date = "2005/06/17";
  fields.time = "12:00:00";
  return fields;
}

std::vector<uint8_t> ConfigOf(const ShippedBitfile& design) {
  return sim::BuildConfigStream(design.board_id, design.type, kPayloadSize);
}

}  // namespace

// The table is built once, on the first call, and returned by reference. Some entries share a
// board id and differ only in type (z2_top and z2_uc_top, for example), so the id and type
// together choose the stream.
const std::vector<ShippedBitfile>& ShippedBitfiles() {
  // The design names are the ones the loader's classifier turns into each switch type.
  static const std::vector<ShippedBitfile> files = {
      {"sd_top.bit", "sd_top.ncd", 0x10111900, 0},
      {"hd_top.bit", "hd_top.ncd", 0x10113800, 0},
      {"zdr_top.bit", "zdr_top.ncd", 0x10113801, 0},
      {"zsd_22_top.bit", "zsd_22_top.ncd", 0x10128600, 0},
      {"zhd_22_top.bit", "zhd_22_top.ncd", 0x10148300, 0},
      {"hdorx_2_top.bit", "hdorx_2_top.ncd", 0x10156100, 0},
      {"z2_top.bit", "z2_top.ncd", 0x10174700, 3},
      {"z2_uc_top.bit", "z2_uc_top.ncd", 0x10174700, 4},
      {"zhds_top.bit", "zhds_top.ncd", 0x10182800, 1},
      {"zdxt_top.bit", "zdm_top.ncd", 0x10182800, 2},
      {"zlh_sd_top.bit", "zlh_sd_top.ncd", 0x10184500, 5},
      {"zlh_hd_top.bit", "zlh_hd_top.ncd", 0x10184500, 6},
      {"zls_uart_top.bit", "zls_top.ncd", 0x10183400, 7},
      {"zls_top.bit", "zls_ch2.ncd", 0x10183400, 8},
      {"pemu2_top.bit", "pemu2_top.ncd", 0x10196500, 0},
  };
  return files;
}

std::vector<uint8_t> BuildShippedBitfile(const ShippedBitfile& design) {
  std::vector<uint8_t> file;
  BuildBitfile(FieldsOf(design), ConfigOf(design), &file);
  return file;
}

bool InstallShippedBitfiles(const std::string& folder, std::string* error) {
  std::error_code ec;
  // A failure here is not reported; the writes below are left to fail instead.
  std::filesystem::create_directories(folder, ec);
  for (const ShippedBitfile& design : ShippedBitfiles()) {
    const std::string path = folder + "/" + design.file_name;
    // An existing file is kept whatever its content, so a rerun writes only the missing designs.
    // If exists() itself fails, it returns false and the file is written.
    if (std::filesystem::exists(path, ec)) continue;
    // The loop stops at the first failed write, and files already written stay in place.
    if (!WriteBitfile(path, FieldsOf(design), ConfigOf(design), error)) return false;
  }
  return true;
}

}  // namespace ryx::boardhost
