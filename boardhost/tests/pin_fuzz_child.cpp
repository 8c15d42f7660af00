// The second process of the pin fuzz test: a fresh program started from an argument vector, never a fork
// of the test process, whose threads (the board host's, the clock's pump) could leave a forked child
// holding their locks for ever.
//
//   pin_fuzz_child SEED MILLISECONDS [END_AT]
//       fd 3 is a pipe to the test. The first request says hello to the test's board host and adopts its
//       clock; then the program sends "+" and runs the careless client for MILLISECONDS of the shared clock,
//       ending without closing anything at step END_AT when given. It writes the client's report and exits
//       0 when the client saw no fault, 1 when it did.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "pin_fuzz.h"
#include "ryx/win32.h"

namespace {

constexpr int kTestPipe = 3;

// Any request connects: the host answers the hello with this process's clock segment, adopted before the
// reply is read, so the calling thread counts on the test's clock from here.
bool JoinTheHostsClock() {
  const GUID none{};
  HDEVINFO set = SetupDiGetClassDevsA(&none, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return false;
  SetupDiDestroyDeviceInfoList(set);
  return true;
}

void Say(const std::string& text) {
  if (write(kTestPipe, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  ryx::boardhost::pin_fuzz::Options options;
  options.seed = strtoull(argv[1], nullptr, 10);
  options.duration = ryx::Milliseconds(strtoll(argv[2], nullptr, 10));
  if (argc == 4) options.end_abruptly_at = strtoll(argv[3], nullptr, 10);
  if (!JoinTheHostsClock()) return 6;
  Say("+");
  const ryx::boardhost::pin_fuzz::Report report = ryx::boardhost::pin_fuzz::Run(options);
  Say(report.Summary() + "\n");
  return report.faults.empty() ? 0 : 1;
}
