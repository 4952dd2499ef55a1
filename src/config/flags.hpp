#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestle::config {

/// A command-line flag set with the classic single-dash syntax: `-name` or
/// `--name`, the value after "=" or in the next argument, booleans taking a
/// value only after "=", parsing stopping at the first non-flag, a lone "-" or
/// after "--". Messages and the usage listing follow that syntax's usual texts.
class FlagSet {
 public:
  /// What a parse error does: return it, or print it and end the process
  /// (status 2; status 0 for a help request).
  enum class OnError { kReturn, kExit };

  /// Receives the parser's messages and the usage listing; standard error by default.
  using Output = std::function<void(std::string_view)>;

  FlagSet(std::string name, OnError on_error, Output output = {});

  /// Each definition binds a flag to a variable; the variable's current value
  /// becomes the flag's default, as shown in the usage listing.
  void String(std::string name, std::string* target, std::string help);
  void Int(std::string name, std::int64_t* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);

  /// Parses the arguments (without the program name). A help request returns
  /// the error "flag: help requested" after printing the usage listing.
  Result<void> Parse(std::span<const std::string> args);

  /// Prints "Usage of <name>:" and one entry per flag in name order.
  void PrintUsage() const;

  /// The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  enum class Kind { kString, kInt, kBool };
  struct Flag {
    Kind kind;
    void* target;
    std::string help;
    std::string default_text;
  };

  void define(std::string name, Kind kind, void* target, std::string help, std::string default_text);
  Result<void> set(Flag& flag, const std::string& value);
  Result<void> fail(std::string message);
  void write(std::string_view text) const;

  std::string name_;
  OnError on_error_;
  Output output_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

/// Reads an integer as the flag parser does: optional sign; decimal, or with
/// the prefixes 0x, 0o, 0b or a leading 0; underscores between digits only
/// after a prefix. The error text is "parse error" or "value out of range".
Result<std::int64_t> ParseFlagInt(std::string_view text);

/// Reads a boolean: 1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False.
Result<bool> ParseFlagBool(std::string_view text);

}  // namespace kestle::config
