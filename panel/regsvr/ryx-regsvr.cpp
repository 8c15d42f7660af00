// Registers (or with -u unregisters) a filter module: this platform's stand-in for the system's server
// registration tool. The control panel's media-player switch starts it for the stub filter it installs.
//   ryx-regsvr [-u] MODULE
// Exit codes: 0 done, 1 bad arguments or module, 2 the registry refused.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "panel/StubFilter.h"

namespace {
constexpr std::streamsize kMaxModule = 64 * 1024;
}

int main(int argc, char** argv) {
  bool unregister = false;
  int at = 1;
  if (argc == 3 && std::string(argv[1]) == "-u") {
    unregister = true;
    at = 2;
  }
  if (argc != at + 1) {
    std::fprintf(stderr, "usage: ryx-regsvr [-u] MODULE\n");
    return 1;
  }
  char resolved[PATH_MAX];
  if (!realpath(argv[at], resolved)) {
    std::fprintf(stderr, "ryx-regsvr: %s: no such module\n", argv[at]);
    return 1;
  }
  std::ifstream file(resolved, std::ios::binary);
  std::string text(static_cast<size_t>(kMaxModule) + 1, '\0');
  file.read(text.data(), kMaxModule + 1);
  const std::streamsize got = file.gcount();
  if (!file.eof() || got > kMaxModule) {
    std::fprintf(stderr, "ryx-regsvr: %s: not a filter module\n", resolved);
    return 1;
  }
  text.resize(static_cast<size_t>(got));
  StubFilter filter;
  std::string error;
  if (!ParseStubFilter(text, &filter, &error)) {
    std::fprintf(stderr, "ryx-regsvr: %s: %s\n", resolved, error.c_str());
    return 1;
  }
  const LONG r = unregister ? UnregisterStubFilter(filter) : RegisterStubFilter(filter, resolved);
  if (r != ERROR_SUCCESS) {
    std::fprintf(stderr, "ryx-regsvr: the registry refused (error %ld)\n", static_cast<long>(r));
    return 2;
  }
  return 0;
}
