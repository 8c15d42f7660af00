// The FPGA designs the board host ships for the driver's loader: one small synthetic ".bit" file for every
// start-up and switch file name of the loader's tables, each a valid header and a configuration stream
// the simulated board accepts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ryx::boardhost {

struct ShippedBitfile {
  std::string file_name;    // as the loader's tables name it
  std::string design_name;  // header field 'a', which the loader's classifier reads
  uint32_t board_id;        // the board the design is built for
  uint32_t type;            // its BitfileType (0 for the start-up designs of boards without a switch)
};

// Every file, once each.
const std::vector<ShippedBitfile>& ShippedBitfiles();

// The complete file of one design.
std::vector<uint8_t> BuildShippedBitfile(const ShippedBitfile& design);

// Writes every shipped file that is missing into `folder` (the data folder's "drivers"); files already
// there are kept, so a design put in their place stays. False with the reason when one cannot be written.
bool InstallShippedBitfiles(const std::string& folder, std::string* error = nullptr);

}  // namespace ryx::boardhost
