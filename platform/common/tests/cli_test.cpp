/*
 * Checks the ryx::cli parser against one sample program: how option values are taken, which
 * refusals become usage errors, that help and version print to standard output and end the parse,
 * and the ranges of the number parsers. Each case builds a fresh Program with Sample and calls
 * Parse with its words and an out-parameter for the exit code.
 */
#include "ryx/cli.h"

#include <gtest/gtest.h>

namespace {

using ryx::cli::Program;

// --board takes a value named N, --verbose takes none, and --tag takes one and may repeat: All
// returns both of its values in the final test below.
Program Sample() {
  return Program("sample", {"[options] FILE..."}, "Does a sample thing.",
                 {{"--board", "N", "the board"}, {"--verbose", "", "say more"}, {"--tag", "T", "a tag", true}},
                 "Example: sample --board 1 x");
}

// A repeated option keeps its last value, "--" ends option parsing and is dropped, and a lone "-"
// is positional. A value after a blank is the next word even when it looks like an option. Words
// such as "-5" and "-0x1" stay positional, while "-b" is refused.
TEST(CommandLine, ValuesAfterABlankOrAnEqualsSign) {
  struct Case {
    std::vector<std::string> words;
    std::string board;
    std::vector<std::string> positional;
  } cases[] = {
      {{"--board", "3", "a"}, "3", {"a"}},
      {{"--board=3", "a"}, "3", {"a"}},
      {{"a", "--board=", "b"}, "", {"a", "b"}},
      {{"--board", "1", "--board=2"}, "2", {}},
      {{"-", "--", "--board", "x"}, "", {"-", "--board", "x"}},
      {{"--board", "--verbose"}, "--verbose", {}},
      {{"fill", "-5", "--board=-1", "-0x1"}, "-1", {"fill", "-5", "-0x1"}},
  };
  for (const Case& c : cases) {
    int code = -1;
    auto args = Sample().Parse(c.words, &code);
    // Streaming the first word tags a failure with the case it came from.
    ASSERT_TRUE(args) << c.words[0];
    EXPECT_EQ(code, 0);
    EXPECT_EQ(args->Get("--board"), c.board) << c.words[0];
    EXPECT_EQ(args->Positional(), c.positional) << c.words[0];
  }
  int code = -1;
  auto args = Sample().Parse({"--tag", "a", "--tag=b", "--verbose"}, &code);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->All("--tag"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(args->Has("--verbose"));
  EXPECT_FALSE(args->Has("--board"));
  EXPECT_EQ(args->Get("--board", "0"), "0");
}

TEST(CommandLine, RefusalsAreUsageErrorsThatNameTheCause) {
  struct Case {
    std::vector<std::string> words;
    std::string says;
  } cases[] = {
      {{"--bored", "1"}, "sample: unknown option --bored\nTry 'sample --help' for more.\n"},
      {{"-b"}, "sample: unknown option -b\n"},
      {{"--board"}, "sample: --board needs a value (N)\n"},
      {{"--verbose=yes"}, "sample: --verbose takes no value\n"},
  };
  for (const Case& c : cases) {
    int code = -1;
    testing::internal::CaptureStderr();
    auto args = Sample().Parse(c.words, &code);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(args);
    EXPECT_EQ(code, ryx::cli::kUsage);
    // rfind(says, 0) == 0 holds only when the captured text begins with says, so only the first
    // case checks the hint line after the message.
    EXPECT_EQ(err.rfind(c.says, 0), 0u) << err;
  }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
  int code = -1;
  testing::internal::CaptureStdout();
  // With --help present, the unknown --bored causes no refusal: the parse yields nothing and the
  // code is 0.
  EXPECT_FALSE(Sample().Parse({"x", "--help", "--bored"}, &code));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.rfind("usage: sample [options] FILE...\n\nDoes a sample thing.\n\noptions:\n", 0), 0u) << out;
  EXPECT_NE(out.find("  --board N  the board\n"), std::string::npos) << out;
  // "--board N" is 9 characters and "--help" is 6, so the help line gets three more spaces to
  // bring its description to the same column 11.
  EXPECT_NE(out.find("  --help     show this help and exit\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nExample: sample --board 1 x\n"), std::string::npos) << out;

  testing::internal::CaptureStdout();
  EXPECT_FALSE(Sample().Parse({"--version"}, &code));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, std::string("sample ") + ryx::cli::Version() + "\n");
}

TEST(CommandLine, NumbersAreWholeAndInRange) {
  using ryx::cli::ParseInteger;
  EXPECT_EQ(ParseInteger("7", 0, 7), 7);
  EXPECT_EQ(ParseInteger("-3", -5, 5), -3);
  // These are refused: empty text, values above or below the bounds, an explicit plus, surrounding
  // characters, hex, and overflow.
  for (const char* bad : {"", "8", "-1", "+1", " 1", "1x", "0x1", "99999999999999999999"}) {
    EXPECT_FALSE(ParseInteger(bad, 0, 7)) << bad;
  }
  EXPECT_EQ(ryx::cli::ParseUnsigned32("0x10196500"), 0x10196500ul);
  EXPECT_EQ(ryx::cli::ParseUnsigned32("4294967295"), 0xFFFFFFFFul);
  // Hex needs "0x"; 0x100000000 is one past 32 bits.
  for (const char* bad : {"", "-1", "0x100000000", "0xZZ", "x1"}) EXPECT_FALSE(ryx::cli::ParseUnsigned32(bad)) << bad;
}

}  // namespace
