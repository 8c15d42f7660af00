// The host's descriptors: the parameters a module records for an action, as an ordered list of keyed, typed
// items. The host keeps them in handles in a binary form and saves them for the user in a text form:
//
//   # one item per line; codes are four characters, or 0x and eight hex digits
//   count MUlK 2
//   object MUlK MUlS {
//     enum ExBd NEbo 2Ebo
//     boolean aSpC false
//   }
//   integer Wdth 720
//   float Scal 0.5
//   unitfloat Angl #Ang 45
//   text Name "a \"quoted\" text\n"
//   class Clss Impr
//   alias Path 2f746d70        (bytes in hex)
//   reference Refr 00ff
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ryx/imagehost/interface.h"

namespace imagehost {

struct Descriptor;

struct DescriptorItem {
  DescriptorKey key = 0;
  DescriptorType type = 0;  // kTypeInteger ... kTypeCount
  int32_t integer = 0;
  double number = 0;         // float and unit float
  DescriptorUnit unit = 0;   // unit float
  bool boolean = false;
  uint32_t code = 0;         // enumeration type, class type, object class
  uint32_t value = 0;        // enumerated value, count
  std::string bytes;         // text, alias, reference
  std::shared_ptr<Descriptor> object;  // object items
};

struct Descriptor {
  std::vector<DescriptorItem> items;
  bool operator==(const Descriptor& other) const;
};

// Binary form (inside a handle). Parsing refuses truncated or unknown content and nesting deeper than 16.
std::vector<uint8_t> SerializeDescriptor(const Descriptor& descriptor);
bool ParseDescriptor(const uint8_t* data, size_t size, Descriptor* descriptor);

// Text form. ParseDescriptorText reports the first bad line in *error.
std::string DescriptorToText(const Descriptor& descriptor);
bool ParseDescriptorText(std::string_view text, Descriptor* descriptor, std::string* error);

// A four-character code as text ("MUlK"), or 0x and eight hex digits when a character would not read back.
std::string CodeToText(uint32_t code);
bool CodeFromText(std::string_view text, uint32_t* code);

}  // namespace imagehost
