/*
 * Fills caller-owned variables from command-line arguments. The registration calls store a default
 * through the target pointer and append a record to flags_; Parse then walks the arguments, finds
 * each record by name and writes the converted value through the variant's pointer, whose type
 * picks the conversion. Failures other than a help request go through one helper that prints the
 * message and the usage text and builds the returned error. Flags must be registered before Parse,
 * since an unknown name stops it.
 */
#include "flags/flagset.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/duration.h"
#include "base/number.h"
#include "flags/boolean.h"
#include "flags/quote.h"

namespace hopgate::flags {

bool IsHelp(const base::Error& e) { return e.text == kHelpRequested; }

FlagSet::FlagSet(std::string name, int out_fd) : name_(std::move(name)), out_fd_(out_fd) {}

void FlagSet::add(Flag f) { flags_.push_back(std::move(f)); }

void FlagSet::StringVar(std::string* target, std::string name, std::string def, std::string help) {
  *target = def;
  // Must be read before def is moved into the record on the next line.
  const bool zero = def.empty();
  add({std::move(name), std::move(help), target, std::move(def), zero});
}

void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string help) {
  *target = def;
  add({std::move(name), std::move(help), target, def ? "true" : "false", !def});
}

void FlagSet::DurationVar(std::chrono::nanoseconds* target, std::string name,
                          std::chrono::nanoseconds def, std::string help) {
  *target = def;
  add({std::move(name), std::move(help), target, base::FormatDuration(def), def.count() == 0});
}

void FlagSet::IntVar(int64_t* target, std::string name, int64_t def, std::string help) {
  *target = def;
  add({std::move(name), std::move(help), target, std::to_string(def), def == 0});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FlagSet::write(std::string_view text) const {
  if (out_fd_ < 0) return;
  // One call may take only part of the text, so the loop drops the n bytes written and sends the
  // rest; an interrupted call is repeated.
  while (!text.empty()) {
    const ssize_t n = ::write(out_fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing error stream
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

base::Error FlagSet::fail(std::string msg) const {
  // Print first: the return below moves msg away.
  write(msg + "\n" + Usage());
  return base::MakeError(base::Errc::kInvalid, std::move(msg));
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    // Two spaces, the dash and a one-letter name make exactly 4 characters, so "  -b" passes the
    // length test below, while "  -n int" does not.
    std::string line = "  -" + f->name;
    const bool isText = std::holds_alternative<std::string*>(f->target);
    if (isText) {
      line += " string";
    } else if (std::holds_alternative<std::chrono::nanoseconds*>(f->target)) {
      line += " duration";
    } else if (std::holds_alternative<int64_t*>(f->target)) {
      line += " int";
    }
    // A one-letter boolean flag is short enough to keep its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : f->help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!f->defIsZero) {
      line += " (default ";
      line += isText ? Quote(f->defText) : f->defText;
      line += ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

base::Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // i is not advanced here, so the stopping argument, such as a lone "-" or an empty string,
    // stays first in Args().
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        i++;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::unexpected(fail("bad flag syntax: " + s));
    }
    i++;

    bool hasValue = false;
    std::string_view value;
    // Searching from index 1 is enough because a leading "=" was refused above. For "-s=a=b" the
    // name is "s" and the value "a=b".
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Tested only after the lookup fails, so a registered "h" or "help" flag wins.
      if (name == "help" || name == "h") {
        write(Usage());
        return base::unexpected(base::MakeError(base::Errc::kInvalid, std::string(kHelpRequested)));
      }
      return base::unexpected(fail("flag provided but not defined: -" + std::string(name)));
    }

    // Booleans are settled before the step that consumes the next argument: "-b false" sets true
    // and leaves "false" to end the flags.
    if (bool* const* b = std::get_if<bool*>(&flag->target)) {
      if (!hasValue) {
        **b = true;
        continue;
      }
      auto parsed = ParseBool(value);
      if (!parsed) {
        return base::unexpected(fail("invalid boolean value " + Quote(value) + " for -" +
                                    std::string(name) + ": " + parsed.error().text));
      }
      **b = *parsed;
      continue;
    }

    // For "-s -n -n -1", the first "-n" becomes the value of s and is skipped, then the second
    // takes "-1".
    if (!hasValue && i < args.size()) {
      value = args[i];
      hasValue = true;
      i++;
    }
    if (!hasValue) return base::unexpected(fail("flag needs an argument: -" + std::string(name)));

    // Empty means success, so a rejected conversion must supply a non-empty text to be noticed.
    std::string reason;
    if (std::string* const* t = std::get_if<std::string*>(&flag->target)) {
      **t = std::string(value);
    } else if (std::chrono::nanoseconds* const* d = std::get_if<std::chrono::nanoseconds*>(&flag->target)) {
      // The duration parser's detailed text is not shown: every rejection reads "parse error".
      if (auto parsed = base::ParseDuration(value)) {
        **d = *parsed;
      } else {
        reason = "parse error";
      }
    } else if (int64_t* const* n = std::get_if<int64_t*>(&flag->target)) {
      if (auto parsed = base::ParseInt(value)) {
        **n = *parsed;
      } else {
        reason = parsed.error().text;
      }
    }
    if (!reason.empty()) {
      return base::unexpected(fail("invalid value " + Quote(value) + " for flag -" + std::string(name) +
                                  ": " + reason));
    }
  }
  // Reached only on success. A failing call leaves args_ as it was, yet flags already handled keep
  // their new values.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace hopgate::flags
