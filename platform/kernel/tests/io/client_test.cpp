// Who is calling, as the driver asks it: the client process and its pointer width inside a request, the
// system outside one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "nt/io.h"
#include "ryx/kernel/client.h"

namespace {

TEST(CallerTest, TheRequestNamesTheCaller) {
  EXPECT_EQ(PsGetCurrentProcessId(), nullptr);
  EXPECT_EQ(ExGetPreviousMode(), KernelMode);
  EXPECT_FALSE(IoIs32bitProcess(nullptr));
  for (int width : {32, 64}) {
    ryx::kernel::RequestContext context;
    context.process = std::make_shared<ryx::kernel::ClientProcess>(4321 + width, width);
    {
      ryx::kernel::ScopedRequest scope(&context);
      EXPECT_EQ(reinterpret_cast<intptr_t>(PsGetCurrentProcessId()), 4321 + width);
      EXPECT_EQ(ExGetPreviousMode(), UserMode);
      EXPECT_EQ(IoIs32bitProcess(nullptr), width == 32);
    }
    EXPECT_EQ(PsGetCurrentProcessId(), nullptr);
  }
}

std::vector<intptr_t> g_ended;

void NoteEnded(HANDLE, HANDLE process, BOOLEAN create) {
  if (!create) g_ended.push_back(reinterpret_cast<intptr_t>(process));
}

// The driver hears of a client process that has ended, once: not of one that lives on without a connection,
// nor after it took its routine out.
TEST(CallerTest, EndedProcessesAreReportedToTheNotifyRoutines) {
  g_ended.clear();
  ASSERT_EQ(PsSetCreateProcessNotifyRoutine(NoteEnded, FALSE), STATUS_SUCCESS);
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ryx::kernel::ClientProcess living(child, 64);
  ryx::kernel::ProcessConnectionsClosed(living);
  EXPECT_TRUE(g_ended.empty());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ryx::kernel::ProcessConnectionsClosed(living);
  EXPECT_EQ(g_ended, std::vector<intptr_t>{child});
  ryx::kernel::ClientProcess self(getpid(), 64);  // the host plays clients in tests; it never ends
  ryx::kernel::ProcessConnectionsClosed(self);
  EXPECT_EQ(g_ended.size(), 1u);
  ASSERT_EQ(PsSetCreateProcessNotifyRoutine(NoteEnded, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(PsSetCreateProcessNotifyRoutine(NoteEnded, TRUE), STATUS_INVALID_PARAMETER);
  ryx::kernel::ProcessConnectionsClosed(living);
  EXPECT_EQ(g_ended.size(), 1u);
}

}  // namespace
