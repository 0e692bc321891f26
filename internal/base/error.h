#pragma once
// base: errors as values. Every operation that can fail returns Result<T>; no exception crosses a
// module boundary. An Error carries a kind (the std::error_code that callers test), the full text
// (prefixes included, as operators read it) and the error it wraps, if any.
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/expected.h"

namespace hopgate::base {

// Kinds of our own; operating-system kinds use std::errc / errno values in the generic category.
enum class Errc {
  kGeneric = 1,
  kInvalid,        // input rejected: bad syntax, out of range
  kCorrupt,        // stored data that cannot be decoded
  kUnavailable,    // a peer or resource failed; retrying later may succeed
  kCancelled,      // the stop signal was given
  kDeadline,       // the stop signal's deadline passed
  kServerClosed,   // the HTTP server was shut down gracefully
};
const std::error_category& Category();
std::error_code MakeCode(Errc e);

struct Error {
  std::error_code code;                 // the kind callers test
  std::string text;                     // the full message
  std::shared_ptr<const Error> cause;   // the wrapped error, or null

  const std::string& Text() const { return text; }
};

template <class T = void>
using Result = base::expected<T, Error>;

// An error of our own kind with the given text.
Error MakeError(Errc kind, std::string text);
// An error of a generic kind with the given text.
inline Error MakeError(std::string text) { return MakeError(Errc::kGeneric, std::move(text)); }
// An operating-system error: "<context>: <strerror(err)>", kind errno err in the generic category.
// With an empty context the text is strerror alone.
Error ErrnoError(int err, std::string_view context = {});

// "prefix: cause" with the cause's kind kept and the cause attached.
Error Wrap(std::string_view prefix, Error cause);

bool IsNotExist(const Error& e);
bool IsCancelled(const Error& e);   // cancelled or deadline
bool IsDeadline(const Error& e);
inline bool Is(const Error& e, Errc kind) { return e.code == MakeCode(kind); }

}  // namespace hopgate::base

// Propagates the error of a Result-returning expression.
#define HG_RETURN_IF_ERROR(expr)                                               \
  do {                                                                         \
    auto hg_r_ = (expr);                                                       \
    if (!hg_r_) return ::hopgate::base::unexpected(std::move(hg_r_.error()));  \
  } while (0)

// Evaluates a Result-returning expression; on error returns it, else moves its value into `lhs`,
// which may be a declaration: HG_ASSIGN_OR_RETURN(auto rows, pool.Query(stop, sql));
// Expands to several statements, so it cannot be the body of an unbraced if.
#define HG_ASSIGN_OR_RETURN(lhs, expr) \
  HG_ASSIGN_OR_RETURN_IMPL_(HG_CONCAT_(hg_assign_, __LINE__), lhs, expr)
#define HG_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                        \
  auto tmp = (expr);                                                     \
  if (!tmp) return ::hopgate::base::unexpected(std::move(tmp.error())); \
  lhs = std::move(*tmp)
#define HG_CONCAT_(a, b) HG_CONCAT_IMPL_(a, b)
#define HG_CONCAT_IMPL_(a, b) a##b
