/*
 * Turns command-line words into option values and positional arguments, checked against a list of
 * declared options, and prints help, version and usage errors with an exit code. Program holds the
 * declared options, with --help and --version appended, and its Parse fills an Args; Get on that
 * Args returns an option's last value and All returns every value. Strict integer parsers complete
 * it.
 */
#include "ryx/cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef RYX_VERSION
#define RYX_VERSION "0"
#endif

namespace ryx::cli {

std::string Args::Get(std::string_view name, std::string fallback) const {
  auto it = values_.find(std::string(name));
  // The last value wins; the fallback is used only when the option never appeared.
  return it == values_.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> Args::All(std::string_view name) const {
  auto it = values_.find(std::string(name));
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

Program::Program(std::string name, std::vector<std::string> usage, std::string about, std::vector<Option> options,
                 std::string more)
    : name_(std::move(name)),
      usage_(std::move(usage)),
      about_(std::move(about)),
      options_(std::move(options)),
      more_(std::move(more)) {
  // Appended after the caller's options, so help lists them last and Find meets any same-named
  // caller option first.
  options_.push_back({"--help", "", "show this help and exit"});
  options_.push_back({"--version", "", "show the version and exit"});
}

const Option* Program::Find(std::string_view name) const {
  for (const Option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::optional<Args> Program::Parse(int argc, char** argv, int first, int* exit_code) const {
  std::vector<std::string> words;
  for (int i = first; i < argc; ++i) words.emplace_back(argv[i]);
  return Parse(words, exit_code);
}

std::optional<Args> Program::Parse(const std::vector<std::string>& words, int* exit_code) const {
  Args args;
  bool options_end = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // "-" is a file (standard input or output), "-5" a number.
    if (options_end || w.size() < 2 || w[0] != '-' || std::isdigit(static_cast<unsigned char>(w[1]))) {
      args.positional_.push_back(w);
      continue;
    }
    // After "--", every word is positional, even one that starts with '-'.
    if (w == "--") {
      options_end = true;
      continue;
    }
    const size_t eq = w.find('=');
    const std::string name = w.substr(0, eq);
    // Only words starting with "--" are looked up, so a single-dash word such as "-x" is an
    // unknown option. The name stops at '=': "--out=a.txt" gives "--out" with value "a.txt".
    const Option* o = w.rfind("--", 0) == 0 ? Find(name) : nullptr;
    if (!o) {
      *exit_code = Usage("unknown option " + name);
      return std::nullopt;
    }
    // Parsing stops here with kDone and no Args, so the caller exits and any later words are never
    // examined.
    if (o->name == "--help" || o->name == "--version") {
      if (o->name == "--help") {
        std::fputs(HelpText().c_str(), stdout);
      } else {
        std::printf("%s %s\n", name_.c_str(), Version());
      }
      std::fflush(stdout);
      *exit_code = kDone;
      return std::nullopt;
    }
    std::string value;
    if (o->value.empty()) {
      if (eq != std::string::npos) {
        *exit_code = Usage(name + " takes no value");
        return std::nullopt;
      }
    } else if (eq != std::string::npos) {
      value = w.substr(eq + 1);
    } else if (i + 1 < words.size()) {
      // The next word is taken even if it starts with '-': "--level -5" stores "-5".
      value = words[++i];
    } else {
      *exit_code = Usage(name + " needs a value (" + o->value + ")");
      return std::nullopt;
    }
    std::vector<std::string>& slot = args.values_[name];
    // A flag stores an empty string, so Get returns "" for a given flag rather than the fallback.
    // A non-repeating option keeps only its latest value: "--out a --out b" leaves ["b"].
    if (!o->repeats) slot.clear();
    slot.push_back(value);
  }
  *exit_code = kDone;
  return args;
}

std::string Program::HelpText() const {
  std::string t;
  for (size_t i = 0; i < usage_.size(); ++i) t += (i ? "       " : "usage: ") + name_ + " " + usage_[i] + "\n";
  if (!about_.empty()) t += "\n" + about_ + "\n";
  t += "\noptions:\n";
  size_t width = 0;
  // The widest left column sets the padding: "--out" with value "FILE" needs 5 + 1 + 4 = 10.
  for (const Option& o : options_) width = std::max(width, o.name.size() + (o.value.empty() ? 0 : o.value.size() + 1));
  for (const Option& o : options_) {
    std::string left = o.name + (o.value.empty() ? "" : " " + o.value);
    left.resize(width, ' ');
    t += "  " + left + "  " + o.help + "\n";
  }
  if (!more_.empty()) t += "\n" + more_ + (more_.back() == '\n' ? "" : "\n");
  return t;
}

int Program::Usage(const std::string& why) const {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more.\n", name_.c_str(), why.c_str(), name_.c_str());
  return kUsage;
}

int Program::Fail(const std::string& why) const {
  Say(why);
  return kFailed;
}

void Program::Say(const std::string& text) const { std::fprintf(stderr, "%s: %s\n", name_.c_str(), text.c_str()); }

const char* Version() { return RYX_VERSION; }

std::optional<long long> ParseInteger(std::string_view text, long long lo, long long hi) {
  const std::string s(text);
  // strtoll would accept a leading '+' or skip leading spaces, so these are refused first; '-' is
  // refused outright when lo >= 0.
  if (s.empty() || (s[0] == '+') || (s[0] == '-' && lo >= 0) || std::isspace(static_cast<unsigned char>(s[0]))) {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // A nonzero *end means trailing text ("12x"); ERANGE in errno means overflow.
  if (errno || *end || v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<unsigned long> ParseUnsigned32(std::string_view text) {
  const std::string s(text);
  // Requiring a leading digit refuses signs and spaces. Base 0 reads "0x10" as 16 and "010" as 8.
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  // Anything past 32 bits is refused, for example "4294967296".
  if (errno || *end || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<unsigned long>(v);
}

std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace ryx::cli
