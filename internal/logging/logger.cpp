/*
 * Turns a log call into one JSON line and writes it to a descriptor. Log first lets admit decide
 * whether a throttled message goes out, then builds the record in a local string without holding
 * the lock, and locks again for the write. The throttling state and the descriptor share one
 * mutex, but the two steps lock it separately.
 */
#include "logging/logger.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/utf8.h"

namespace hopgate::logging {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    base::Rune r = base::DecodeRune(s, i);
    if (!r.valid) {
      out.append("\\ufffd");
    } else if (r.value == 0x2028) {
      out.append("\\u2028");
    } else if (r.value == 0x2029) {
      out.append("\\u2029");
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

void Attr::AppendTo(std::string& out) const {
  out.push_back(',');
  AppendJSONString(out, key_);
  out.push_back(':');
  switch (kind_) {
    case Kind::kText: AppendJSONString(out, text_); break;
    case Kind::kInt: out.append(std::to_string(int_)); break;
    case Kind::kBool: out.append(int_ ? "true" : "false"); break;
  }
}

Logger::Logger(int fd, Clock clock) : fd_(fd), clock_(std::move(clock)) {}

void Logger::Throttle(const std::vector<std::string>& msgs, std::chrono::nanoseconds every, Steady steady) {
  every_ = every;
  steady_ = std::move(steady);
  // Creates an entry with written false, which is what lets the first record through at once.
  for (const std::string& m : msgs) throttled_[m];
}

bool Logger::admit(std::string_view msg, int64_t& left_out) {
  // The lookup needs no lock because the set of keys no longer changes once threads log; the
  // entry's fields do change, and are touched under mu_ below.
  const auto it = throttled_.find(msg);
  if (it == throttled_.end()) return true;
  const auto now = steady_();
  std::lock_guard lock(mu_);
  Throttled& t = it->second;
  // With a period of 30 s, a record written at 0 s and calls at 1, 2, 3 and 4 s leave left_out at
  // 4; a call at 35 s is written and reports 4. A gap of exactly the period is enough.
  if (t.written && now - t.last < every_) {
    ++t.left_out;
    return false;
  }
  t.written = true;
  t.last = now;
  left_out = std::exchange(t.left_out, 0);
  return true;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  int64_t left_out = -1;  // not throttled
  if (!throttled_.empty() && !admit(msg, left_out)) return;
  std::string line;
  line.reserve(128);
  line.append("{\"time\":\"");
  clock_().AppendRFC3339(line);
  line.append("\",\"level\":\"");
  line.append(level == Level::kInfo ? "INFO" : level == Level::kWarn ? "WARN" : "ERROR");
  line.append("\",\"msg\":");
  AppendJSONString(line, msg);
  for (const Attr& a : attrs) a.AppendTo(line);
  if (left_out >= 0) Attr("left_out", static_cast<long long>(left_out)).AppendTo(line);
  line.append("}\n");
  // The record's time was read before this lock, so lines of different threads may appear slightly
  // out of time order.
  std::lock_guard lock(mu_);
  const char* p = line.data();
  size_t left = line.size();
  // One write in the normal case; a short write (a full pipe) continues under the same lock.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failed log write
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace hopgate::logging
