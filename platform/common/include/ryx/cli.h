// The command-line convention of every program of ours: long options, with the value after a blank or an
// '=', "--help" (usage on the standard output, exit 0) and "--version", reports on the standard error that
// name the cause, and exit codes 0 done, 1 failed, 2 usage.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ryx::cli {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct Option {
  std::string name;   // "--board"
  std::string value;  // what the value is called in the usage ("N"); empty for an option without one
  std::string help;
  bool repeats = false;  // may be given more than once (Args::All); otherwise the last one counts
};

// What a command line said.
class Args {
 public:
  bool Has(std::string_view name) const { return values_.count(std::string(name)) != 0; }
  // The option's value (the last one given), or the fallback.
  std::string Get(std::string_view name, std::string fallback = {}) const;
  std::vector<std::string> All(std::string_view name) const;
  const std::vector<std::string>& Positional() const { return positional_; }

 private:
  friend class Program;
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positional_;
};

class Program {
 public:
  // usage: the lines after "usage: ", each a form of the command line; about: what the program does, one
  // paragraph; more: text after the options (commands, examples), printed as it stands.
  Program(std::string name, std::vector<std::string> usage, std::string about, std::vector<Option> options,
          std::string more = {});

  // The arguments from argv[first] on. When --help or --version was given (printed) or the line was refused
  // (reported), there is nothing to run: the exit code is in *exit_code.
  std::optional<Args> Parse(int argc, char** argv, int first, int* exit_code) const;
  std::optional<Args> Parse(const std::vector<std::string>& words, int* exit_code) const;

  // "NAME: why" and a pointer to --help on the standard error; returns kUsage.
  int Usage(const std::string& why) const;
  // "NAME: why" on the standard error; returns kFailed.
  int Fail(const std::string& why) const;
  // "NAME: text" on the standard error (a warning or a progress report); the run goes on.
  void Say(const std::string& text) const;
  std::string HelpText() const;
  const std::string& Name() const { return name_; }

 private:
  const Option* Find(std::string_view name) const;

  std::string name_;
  std::vector<std::string> usage_;
  std::string about_;
  std::vector<Option> options_;
  std::string more_;
};

// The release every program reports with --version.
const char* Version();

// A whole decimal number in [lo, hi] (no sign for lo >= 0, no trailing text); nullopt otherwise.
std::optional<long long> ParseInteger(std::string_view text, long long lo, long long hi);
// A number in C notation (decimal, 0x hex or 0 octal), unsigned 32-bit.
std::optional<unsigned long> ParseUnsigned32(std::string_view text);

// The system's text for an errno value.
std::string ErrnoText(int error);

}  // namespace ryx::cli
