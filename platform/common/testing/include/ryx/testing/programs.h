// For the tests that run our programs as a user or a service manager does: a program run to its end with what
// it wrote, or left running with its standard output on a pipe for the line it says when it is ready. Every
// wait counts as idle on the shared clock, so a program on a virtual clock this process takes part in runs on.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ryx::testing {

// What a program run to its end did: its exit code (100 + the signal that ended it; -1 when it could not be
// started) and all it wrote on its standard output and error.
struct Ran {
  int code = -1;
  std::string out, err;
};

// This process's environment with `changes` made: "NAME=value" sets NAME, a bare "NAME" takes it away.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes);

// Runs `program` with `args` to its end in this process's environment changed by `env` (as above). Its output
// goes through the files "stdout" and "stderr" in `folder`. `as_nobody`: as the user nobody (root alone can).
Ran RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
               const std::vector<std::string>& env = {}, bool as_nobody = false);

// A program left running with its standard output on a pipe; its standard error is this process's.
struct Started {
  pid_t pid = -1;       // -1: it could not be started
  FILE* out = nullptr;  // its standard output, which the caller closes
};
Started StartProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});

// The next line of `out`, its newline included; false at the end with nothing read.
bool ReadLine(FILE* out, std::string* line);

// Waits for a child process to end; its wait status (-1 when there is no such child).
int WaitStatus(pid_t pid);

// All of a file ("" when there is none).
std::string Slurp(const std::string& path);

}  // namespace ryx::testing
