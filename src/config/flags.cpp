/*
 * Parses command-line flags into caller variables: each definition keeps a typed pointer with its
 * help and default text in a map ordered by name, and Parse walks the arguments, looks each flag
 * up and hands its value to set, which converts it through ParseFlagInt or ParseFlagBool and
 * writes through the pointer. Syntax and conversion errors go through fail, which prints the
 * message and the usage listing to the configured output (standard error otherwise) and then exits
 * or returns the error. Flags must be defined before Parse, and each bound variable must outlive
 * it, since only its address is kept.
 */
#include "config/flags.hpp"

#include <cstdlib>
#include <limits>

#include <unistd.h>

#include "common/text.hpp"

namespace kestle::config {
namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Maps ASCII upper-case letters onto lower case and leaves digits and lower-case letters as they
// are; no other byte lands in 'a'..'z', so letter tests through it stay exact.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores must stand between digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // saw holds the class of the last character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else; "0x_1" passes, while "_1", "1__2" and "0x1_"
  // fail.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<std::int64_t> ParseFlagInt(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return Fail(std::string(kParseError));
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return Fail(std::string(kParseError));
  }
  const std::string_view unsigned_text = s;
  unsigned base = 10;
  bool prefixed = false;
  // A leading 0 counts as a prefix even on its own: "0" is octal with no digits left and gives 0,
  // "017" gives 15, and "0x", too short for a named prefix, reads "x" as an octal digit and fails.
  if (s[0] == '0') {
    prefixed = true;
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return Fail(std::string(kParseError));
    }
    if (d >= base) return Fail(std::string(kParseError));
    // Tests n * base + d <= 2^64 - 1 without overflowing: in base 10, n = 1844674407370955161
    // accepts d = 5 (giving 2^64 - 1) but rejects d = 6.
    if (n > (kMax - d) / base) return Fail(std::string(kRangeError));
    n = n * base + d;
  }
  // Underscores need a prefix, and a leading 0 counts as one, so "1_000" fails while "0x1_000" and
  // "0_7" pass.
  if (underscores && (!prefixed || !underscoreOK(unsigned_text))) return Fail(std::string(kParseError));
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  // The magnitude may reach 2^63 only when negative; that case returns the minimum directly,
  // because 2^63 has no int64 form to negate.
  if (!negative && n >= kCutoff) return Fail(std::string(kRangeError));
  if (negative && n > kCutoff) return Fail(std::string(kRangeError));
  if (negative) return n == kCutoff ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

Result<bool> ParseFlagBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") return false;
  return Fail(std::string(kParseError));
}

FlagSet::FlagSet(std::string name, OnError on_error, Output output)
    : name_(std::move(name)), on_error_(on_error), output_(std::move(output)) {}

// The default text is taken from the variable's value at this point.
void FlagSet::String(std::string name, std::string* target, std::string help) {
  std::string default_text = *target;
  define(std::move(name), Kind::kString, target, std::move(help), std::move(default_text));
}

void FlagSet::Int(std::string name, std::int64_t* target, std::string help) {
  define(std::move(name), Kind::kInt, target, std::move(help), std::to_string(*target));
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  define(std::move(name), Kind::kBool, target, std::move(help), *target ? "true" : "false");
}

void FlagSet::define(std::string name, Kind kind, void* target, std::string help, std::string default_text) {
  flags_[std::move(name)] = Flag{kind, target, std::move(help), std::move(default_text)};
}

void FlagSet::write(std::string_view text) const {
  if (output_) {
    output_(text);
    return;
  }
  // Stops at the first write that fails or writes nothing, dropping the rest of the text.
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FlagSet::PrintUsage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (flag.kind == Kind::kString) out += " string";
    if (flag.kind == Kind::kInt) out += " int";
    out += "\n    \t";
    out += flag.help;
    // A default equal to the type's zero value is left out of the listing.
    const bool zero = (flag.kind == Kind::kString && flag.default_text.empty()) ||
                      (flag.kind == Kind::kInt && flag.default_text == "0") ||
                      (flag.kind == Kind::kBool && flag.default_text == "false");
    if (!zero) {
      out += " (default ";
      out += flag.kind == Kind::kString ? Quote(flag.default_text) : flag.default_text;
      out += ")";
    }
    out += "\n";
  }
  write(out);
}

Result<void> FlagSet::fail(std::string message) {
  write(message + "\n");
  PrintUsage();
  if (on_error_ == OnError::kExit) std::exit(2);
  return Fail(std::move(message));
}

Result<void> FlagSet::set(Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::kString: *static_cast<std::string*>(flag.target) = value; return {};
    case Kind::kInt: {
      auto parsed = ParseFlagInt(value);
      if (!parsed) return Fail(parsed.error());
      *static_cast<std::int64_t*>(flag.target) = *parsed;
      return {};
    }
    case Kind::kBool: {
      auto parsed = ParseFlagBool(value);
      if (!parsed) return Fail(parsed.error());
      *static_cast<bool*>(flag.target) = *parsed;
      return {};
    }
  }
  return {};
}

Result<void> FlagSet::Parse(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    // A word shorter than two bytes or not starting with '-', a lone "-" included, ends the flags
    // and stays among the remaining arguments.
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      // "--" itself is consumed, so it never appears in Args.
      if (word.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first '='; "-n=" gives an empty value that still counts as given.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help ask for the listing only when no flag of that name is defined, and they
      // bypass fail, so no error message is printed.
      if (name == "help" || name == "h") {
        PrintUsage();
        if (on_error_ == OnError::kExit) std::exit(0);
        return Fail("flag: help requested");
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    // A boolean never takes the next argument: "-v false" sets true and stops at "false", which
    // becomes the first remaining argument.
    if (flag.kind == Kind::kBool) {
      if (has_value) {
        if (auto r = set(flag, value); !r) {
          return fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, r.error()));
        }
      } else {
        *static_cast<bool*>(flag.target) = true;
      }
      continue;
    }
    // The next argument is taken even when it looks like a flag: "-name -x" sets name to "-x".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    if (auto r = set(flag, value); !r) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, r.error()));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace kestle::config
