// The second process of the AutoCirculate fuzzer: a fresh program started from an argument vector, never a
// fork of the threaded test.
//
//   autocirculate_fuzz_child SEED MILLISECONDS close|die|die-busy
//       fd 3 is a pipe to the test. The first request says hello to the test's board host (named by
//       RYX_BOARDHOST_SOCKET) and adopts its clock; then the program sends "+" and runs random AutoCirculate
//       traffic for MILLISECONDS of that clock, from two threads. Then it closes the board and ends (close),
//       ends at once without closing anything (die), or ends while its second thread is still in the middle
//       of its traffic (die-busy). Exit 0; 1 with a line on standard error when an answer was one no
//       client may get.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "autocirculate_fuzz.h"

namespace {

constexpr int kTestPipe = 3;

}  // namespace

int main(int argc, char** argv) {
  using namespace ryx;
  if (argc != 4) return 2;
  const uint64_t seed = strtoull(argv[1], nullptr, 0);
  const Time length = Milliseconds(atoi(argv[2]));
  const std::string ending = argv[3];
  boardhost::fuzz::Actor first(seed, "child");
  if (!first.Open() || write(kTestPipe, "+", 1) != 1) return 6;
  const Time until = Now() + length;

  std::string second_failure;
  boardhost::fuzz::Actor second(seed ^ 0x5EC0D, "child's second thread");
  std::thread other = StartThread([&] {
    // A thread left running when the process dies keeps going past the end.
    const Time end = ending == "die-busy" ? until + length : until;
    if (!second.RunUntil(end)) second_failure = second.Failure();
  });
  const bool ok = first.RunUntil(until);
  if (!ok) fprintf(stderr, "%s\n", first.Failure().c_str());
  if (ending == "die-busy") {
    // Give the second thread time to be inside a request, then end with it there.
    Clock::Get().SleepFor(Milliseconds(3));
    _exit(ok ? 0 : 1);
  }
  {
    Clock::IdleScope idle;  // the other thread needs the clock to move
    other.join();
  }
  if (!second_failure.empty()) fprintf(stderr, "%s\n", second_failure.c_str());
  const bool all_ok = ok && second_failure.empty();
  if (ending == "die") _exit(all_ok ? 0 : 1);
  return all_ok ? 0 : 1;
}
