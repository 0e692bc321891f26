#pragma once
// logging: the service's structured logger. Each record is one JSON object on one line:
// {"time":...,"level":...,"msg":...,<attributes in call order>}, formatted on its own and written
// with one write(2) under the logger's lock, so records of different threads never interleave.
// Only INFO, WARN and ERROR exist. Thread-safe; the logger is passed explicitly, never global.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/instant.h"

namespace hopgate::logging {

enum class Level { kInfo, kWarn, kError };

// One key/value attribute. The value is text, an integer, a boolean or an error (written as its
// text). Holds views: valid only for the duration of the logging call.
class Attr {
 public:
  enum class Kind { kText, kInt, kBool };
  Attr(std::string_view key, std::string_view v) : key_(key), kind_(Kind::kText), text_(v) {}
  Attr(std::string_view key, const char* v) : key_(key), kind_(Kind::kText), text_(v) {}
  Attr(std::string_view key, const std::string& v) : key_(key), kind_(Kind::kText), text_(v) {}
  Attr(std::string_view key, const base::Error& e) : key_(key), kind_(Kind::kText), text_(e.text) {}
  Attr(std::string_view key, bool v) : key_(key), kind_(Kind::kBool), int_(v) {}
  Attr(std::string_view key, int v) : key_(key), kind_(Kind::kInt), int_(v) {}
  Attr(std::string_view key, long v) : key_(key), kind_(Kind::kInt), int_(v) {}
  Attr(std::string_view key, long long v) : key_(key), kind_(Kind::kInt), int_(v) {}
  Attr(std::string_view key, unsigned long v)
      : key_(key), kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}

  void AppendTo(std::string& out) const;

 private:
  std::string_view key_;
  Kind kind_;
  std::string_view text_;
  int64_t int_ = 0;
};

class Logger {
 public:
  using Clock = std::function<base::Instant()>;
  using Steady = std::function<std::chrono::steady_clock::time_point()>;
  // Writes to `fd` (standard error in the service). `clock` gives each record's time.
  explicit Logger(int fd = 2, Clock clock = &base::Instant::Now);

  // From now on a record whose message is one of `msgs` is written at most once per `every` of
  // `steady` (per message); the others are left out, and each one written carries as its last
  // attribute "left_out": how many were left out since the one before (0 for the first). For
  // messages that repeat while an outage lasts. REQUIRES: called before any other thread logs.
  void Throttle(const std::vector<std::string>& msgs, std::chrono::nanoseconds every,
                Steady steady = &std::chrono::steady_clock::now);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kError, msg, attrs); }

 private:
  struct Throttled {
    std::chrono::steady_clock::time_point last{};
    bool written = false;
    int64_t left_out = 0;
  };
  // Whether a record of `msg` is written now; its count of left-out records when it is.
  bool admit(std::string_view msg, int64_t& left_out);

  const int fd_;
  const Clock clock_;
  std::mutex mu_;  // serialises writes to fd_, and guards throttled_'s entries
  std::chrono::nanoseconds every_{0};
  Steady steady_;
  std::map<std::string, Throttled, std::less<>> throttled_;  // the set fixed by Throttle
};

// Appends s as a JSON string of the log format: quote and backslash escaped, \n \r \t, other
// control bytes as \u00XX, each invalid UTF-8 byte as \ufffd, U+2028/U+2029 escaped, all else raw.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace hopgate::logging
