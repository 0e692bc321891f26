#pragma once
// flags: a command-line flag set with text, boolean, duration and integer flags, the usual
// single/double-dash syntax, and a usage text listing every flag with its help and default.
//
// Syntax accepted by Parse (arguments read left to right):
//  - "-name" or "--name" is a flag; "-name=value" gives the value in the same argument (the first
//    "=" after the name's first character separates); text, duration and integer flags otherwise
//    take the next argument as their value, whatever it looks like ("-port -1").
//  - A boolean flag never takes the next argument: alone it means true; "=value" accepts the
//    values of ParseBool.
//  - "--" ends the flags and is dropped; the first argument that does not begin with "-", or is a
//    lone "-", ends the flags and stays, with all after it, in Args().
//  - "-h", "-help" (one or two dashes), unless defined as flags, print the usage text and fail
//    with "flag: help requested".
//  - A flag given more than once keeps its last value.
// Every other failure prints one line with the error's text and then the usage text to the output
// fd, and returns that text as the error:
//   "bad flag syntax: ---x"                       ("-" or "=" right after the dashes)
//   "flag provided but not defined: -v"
//   "flag needs an argument: -port"               (value missing at the end)
//   "invalid value \"1e3\" for flag -n: parse error"   (or "value out of range")
//   "invalid boolean value \"yes\" for -tls: parse error"
//
// Not thread-safe. The flag set keeps pointers to the variables it fills: they must outlive it.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace hopgate::flags {

// The text of the error Parse returns for -h and -help.
inline constexpr std::string_view kHelpRequested = "flag: help requested";

// Whether e is the error Parse returns for -h and -help.
bool IsHelp(const base::Error& e);

class FlagSet {
 public:
  // `name` appears in the usage text's first line, "Usage of <name>:". Messages and the usage text
  // are written to out_fd (standard error in the service); a negative fd discards them.
  explicit FlagSet(std::string name, int out_fd = 2);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each Var call stores `def` in *target and registers the flag; the default shown in the usage
  // text is `def`. REQUIRES: `name` is not empty, does not begin with "-", contains no "=", and
  // is not already registered; target outlives the flag set.
  void StringVar(std::string* target, std::string name, std::string def, std::string help);
  void BoolVar(bool* target, std::string name, bool def, std::string help);
  void DurationVar(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                   std::string help);
  void IntVar(int64_t* target, std::string name, int64_t def, std::string help);

  // Parses args (the arguments after the program's name), setting the targets of the flags given.
  // Errors: kind Errc::kInvalid with the texts listed above (the help case included).
  [[nodiscard]] base::Result<void> Parse(const std::vector<std::string>& args);

  // The arguments left after the flags, in order. Valid after a successful Parse.
  const std::vector<std::string>& Args() const { return args_; }

  // The usage text: "Usage of <name>:\n" and, for each flag in byte order of its name,
  // "  -<name> <kind>\n    \t<help>[ (default <value>)]\n" where <kind> is "string", "duration" or
  // "int" (boolean flags have none, and a one-letter boolean flag keeps its help on the same
  // line after a tab). The default is shown only when it is not "", false, 0 or 0s: text defaults
  // Quote()d, durations in FormatDuration's form, integers in decimal.
  std::string Usage() const;

 private:
  using Target = std::variant<std::string*, bool*, std::chrono::nanoseconds*, int64_t*>;
  struct Flag {
    std::string name;
    std::string help;
    Target target;
    std::string defText;  // the default in its usage form, unquoted
    bool defIsZero;
  };

  void add(Flag f);
  const Flag* find(std::string_view name) const;
  base::Error fail(std::string msg) const;
  void write(std::string_view text) const;

  std::string name_;
  int out_fd_;
  std::vector<Flag> flags_;  // in registration order
  std::vector<std::string> args_;
};

}  // namespace hopgate::flags
