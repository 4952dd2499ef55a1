/*
 * Tests the flag parser: ParseFlagInt's accepted bases, digit separators and range errors,
 * ParseFlagBool's spellings, and a FlagSet with one string, one int and one bool flag. The parse
 * helper gathers the bound variables, Parse's result, the leftover arguments and everything the
 * set prints, so each case can compare all of them.
 */
#include "config/flags.hpp"

#include <gtest/gtest.h>

namespace kestle::config {
namespace {

TEST(ParseFlagInt, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
    const char* error;
  };
  // An optional sign is allowed. 0x, 0o, 0b or a bare leading 0 select hex, octal or binary, so
  // "08" fails as octal. Single underscores are allowed only after a base prefix, including right
  // after it, never doubled or trailing, and whitespace is refused. Past the int64 limits the
  // error is "value out of range" rather than "parse error".
  const Case cases[] = {
      {"9443", 9443, nullptr},
      {"+7", 7, nullptr},
      {"-12", -12, nullptr},
      {"0x24e3", 9443, nullptr},
      {"0X24E3", 9443, nullptr},
      {"0o17", 15, nullptr},
      {"017", 15, nullptr},
      {"0b101", 5, nullptr},
      {"0", 0, nullptr},
      {"0x_24e3", 9443, nullptr},
      {"0b1_0_1", 5, nullptr},
      {"0_17", 15, nullptr},
      {"1_000", {}, "parse error"},
      {"0x24__e3", {}, "parse error"},
      {"0x24e3_", {}, "parse error"},
      {"", {}, "parse error"},
      {"abc", {}, "parse error"},
      {"08", {}, "parse error"},
      {"0x", {}, "parse error"},
      {"-", {}, "parse error"},
      {" 1", {}, "parse error"},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", {}, "value out of range"},
      {"99999999999999999999", {}, "value out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseFlagInt(c.text);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

TEST(ParseFlagBool, AcceptsTheUsualSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseFlagBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(ParseFlagBool(f), false) << f;
  // Only the exact spellings above count; mixed case such as "tRUE", empty text and other words
  // give no value.
  for (const char* bad : {"", "yes", "tRUE", "2", "on"}) EXPECT_FALSE(ParseFlagBool(bad).has_value()) << bad;
}

// The field defaults are the defaults the usage text reports, and they stay unchanged when a flag
// is absent.
struct Parsed {
  std::string text = "def";
  std::int64_t number = 1;
  bool flag = false;
  std::string output;
  Result<void> result;
  std::vector<std::string> rest;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  // kReturn makes Parse hand errors back as its Result, and the callback collects everything the
  // set prints.
  FlagSet set("kestle", FlagSet::OnError::kReturn, [&p](std::string_view s) { p.output += s; });
  set.String("text", &p.text, "a text");
  set.Int("number", &p.number, "a number");
  set.Bool("flag", &p.flag, "a switch");
  p.result = set.Parse(args);
  p.rest = set.Args();
  return p;
}

TEST(FlagSet, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    std::int64_t number;
    bool flag;
    std::vector<std::string> rest;
  };
  // One or two dashes mean the same. Parsing stops at the first non-flag word and leaves it and
  // the rest in Args(). "--" is consumed as the stop marker, while a lone "-" counts as a word.
  const Case cases[] = {
      {{"-text", "a", "--number=5"}, "a", 5, false, {}},
      {{"--text=b", "-number", "-3"}, "b", -3, false, {}},
      {{"-text", "-flag"}, "-flag", 1, false, {}},      // a text flag takes the next word whatever it is
      {{"-flag", "false"}, "def", 1, true, {"false"}},  // booleans take a value only after "="
      {{"--flag=false"}, "def", 1, false, {}},
      {{"-flag=T", "-flag=0"}, "def", 1, false, {}},  // the last repeated flag wins
      {{"-number=1", "--number", "2"}, "def", 2, false, {}},
      {{"-text", "x", "word", "-number=9"}, "x", 1, false, {"word", "-number=9"}},
      {{"--", "-number=9"}, "def", 1, false, {"-number=9"}},
      {{"-", "-number=9"}, "def", 1, false, {"-", "-number=9"}},
      {{"-text="}, "", 1, false, {}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_TRUE(p.result.has_value()) << c.args[0] << ": " << p.result.error().message();
    EXPECT_EQ(p.text, c.text) << c.args[0];
    EXPECT_EQ(p.number, c.number) << c.args[0];
    EXPECT_EQ(p.flag, c.flag) << c.args[0];
    EXPECT_EQ(p.rest, c.rest) << c.args[0];
    // A successful parse prints nothing.
    EXPECT_EQ(p.output, "");
  }
}

TEST(FlagSet, ErrorsPrintMessageThenUsage) {
  const std::string usage =
      "Usage of kestle:\n"
      "  -flag\n    \ta switch\n"
      "  -number int\n    \ta number (default 1)\n"
      "  -text string\n    \ta text (default \"def\")\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each error prints its message, a newline, then the usage listing. "---flag" and "-=x" are bad
  // syntax because of three dashes and an empty name.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-number"}, "flag needs an argument: -number"},
      {{"-text"}, "flag needs an argument: -text"},
      {{"-number", "abc"}, "invalid value \"abc\" for flag -number: parse error"},
      {{"-number=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -number: value out of range"},
      {{"-flag=yes"}, "invalid boolean value \"yes\" for -flag: parse error"},
      {{"-flag="}, "invalid boolean value \"\" for -flag: parse error"},
      {{"---flag"}, "bad flag syntax: ---flag"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_FALSE(p.result.has_value()) << c.args[0];
    EXPECT_EQ(p.result.error().message(), c.message);
    EXPECT_EQ(p.output, c.message + "\n" + usage);
  }
  // Help in any of these spellings fails with "flag: help requested" and prints only the usage,
  // without an error line.
  for (const char* help : {"-h", "--h", "-help", "--help"}) {
    auto p = parse({help});
    ASSERT_FALSE(p.result.has_value());
    EXPECT_EQ(p.result.error().message(), "flag: help requested");
    EXPECT_EQ(p.output, usage);
  }
}

}  // namespace
}  // namespace kestle::config
