/*
 * Builds Error values and tests their kind. The project's kinds are codes in a category of their
 * own and errno values use the generic category, so both fit the same field. Wrap copies the code
 * outward, so the kind tests read just the outermost Error without walking the causes.
 */
#include "base/error.h"

#include <cstring>

namespace hopgate::base {
namespace {

class HopgateCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "hopgate"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::kGeneric: return "error";
      case Errc::kInvalid: return "invalid";
      case Errc::kCorrupt: return "corrupt";
      case Errc::kUnavailable: return "unavailable";
      case Errc::kCancelled: return "cancelled";
      case Errc::kDeadline: return "deadline exceeded";
      case Errc::kServerClosed: return "server closed";
    }
    return "unknown";
  }
};

}  // namespace

const std::error_category& Category() {
  // Categories compare by address, so all codes of this kind must share one instance.
  static const HopgateCategory category;
  return category;
}

std::error_code MakeCode(Errc e) { return {static_cast<int>(e), Category()}; }

Error MakeError(Errc kind, std::string text) { return Error{MakeCode(kind), std::move(text), nullptr}; }

Error ErrnoError(int err, std::string_view context) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string text;
  if (!context.empty()) {
    text.append(context);
    text.append(": ");
  }
  text.append(msg);
  return Error{std::error_code(err, std::generic_category()), std::move(text), nullptr};
}

Error Wrap(std::string_view prefix, Error cause) {
  Error e;
  e.code = cause.code;
  e.text.reserve(prefix.size() + 2 + cause.text.size());
  e.text.append(prefix);
  e.text.append(": ");
  e.text.append(cause.text);
  // The move comes last because the code and text above are read from cause.
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

// The category counts too: Errc::kInvalid is 2, like ENOENT on Linux, yet does not match.
bool IsNotExist(const Error& e) { return e.code == std::errc::no_such_file_or_directory; }
bool IsCancelled(const Error& e) { return e.code == MakeCode(Errc::kCancelled) || IsDeadline(e); }
bool IsDeadline(const Error& e) { return e.code == MakeCode(Errc::kDeadline); }

}  // namespace hopgate::base
