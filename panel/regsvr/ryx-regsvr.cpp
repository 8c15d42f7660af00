// Registers (or with -u unregisters) a filter module: this platform's stand-in for the system's server
// registration tool. The control panel's media-player switch starts it for the stub filter it installs.
//   ryx-regsvr [-u | --unregister] MODULE
// Exit codes, as every program of ours: 0 done, 1 failed (no module, not a filter module, the registry refused),
// 2 bad command line.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "panel/StubFilter.h"
#include "ryx/cli.h"
#include "ryx/registry_store.h"

namespace {
constexpr std::streamsize kMaxModule = 64 * 1024;

const ryx::cli::Program kProgram(
    "ryx-regsvr", {"[--unregister] MODULE"},
    "Registers a filter module in the registry (the platform's stand-in for the system's registration tool), or\n"
    "takes its registration away again.",
    {{"--unregister", "", "take the module's registration away (also -u)"}});
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  for (std::string& w : words) {
    if (w == "-u") w = "--unregister";
  }
  int code = 0;
  const auto args = kProgram.Parse(words, &code);
  if (!args) return code;
  if (args->Positional().size() != 1) return kProgram.Usage("one module is needed");
  const bool unregister = args->Has("--unregister");
  const std::string module = args->Positional()[0];
  char resolved[PATH_MAX];
  if (!realpath(module.c_str(), resolved)) return kProgram.Fail(module + ": " + ryx::cli::ErrnoText(errno));
  std::ifstream file(resolved, std::ios::binary);
  std::string text(static_cast<size_t>(kMaxModule) + 1, '\0');
  file.read(text.data(), kMaxModule + 1);
  const std::streamsize got = file.gcount();
  if (!file.eof() || got > kMaxModule) {
    return kProgram.Fail(std::string(resolved) + ": not a filter module");
  }
  text.resize(static_cast<size_t>(got));
  StubFilter filter;
  std::string error;
  if (!ParseStubFilter(text, &filter, &error)) {
    return kProgram.Fail(std::string(resolved) + ": " + error);
  }
  const LONG r = unregister ? UnregisterStubFilter(filter) : RegisterStubFilter(filter, resolved);
  if (r != ERROR_SUCCESS) {
    return kProgram.Fail("the registry refused: " + ryx::registry::ErrorText(r));
  }
  return 0;
}
