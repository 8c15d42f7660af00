// Writes the test fixtures of every format into a folder, as seeds for the decoder fuzzer.
#include <cstdio>
#include <fstream>
#include <string>

#include "fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  for (const fixtures::Fixture& f : fixtures::AllFixtures()) {
    std::ofstream out(std::string(argv[1]) + "/" + f.name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
  }
  return 0;
}
