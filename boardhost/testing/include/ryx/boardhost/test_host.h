// An in-process board host for tests: a temporary folder for its socket, data and registry, a virtual clock,
// and this process pointed at it as a client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ryx/boardhost/host.h"

namespace ryx::boardhost {

class TestHost {
 public:
  // Starts the host; Ok() tells whether it did (Error() says why not).
  TestHost(DriverEntryFn driver, std::vector<BoardSpec> boards, bool virtual_clock = true,
           InstallFilesFn install_files = nullptr, ServerLimits limits = {});
  ~TestHost();  // disconnects this process, stops the host, removes the folder

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  Host& host() { return *host_; }
  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
  std::unique_ptr<Host> host_;
  bool ok_ = false;
  std::string error_;
};

// Runs body in a forked child (a client process of its own) and returns its exit code, or 100 + the signal
// that ended it. The caller counts as waiting on the clock meanwhile.
int RunInChild(const std::function<int()>& body);

// Opens the index-th device interface of the class through the user-mode layer, as an application finds
// and opens a board; INVALID_HANDLE_VALUE when there is none or it cannot be opened.
HANDLE OpenDeviceInterface(const GUID& interface_class, DWORD index = 0, DWORD share = 0);

}  // namespace ryx::boardhost
