// Who is calling, as the driver asks it: the client process and its pointer width inside a request, the
// system outside one.
#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
