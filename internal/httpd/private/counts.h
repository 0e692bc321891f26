#pragma once
// httpd (private): the counts behind Server::Stats. Each I/O thread counts into a ThreadCounts of
// its own, which only that thread writes; a reader on any thread adds them up. So counting a
// request takes no lock and no read-modify-write on memory that another thread writes.
#ifndef HOPGATE_HTTPD_PRIVATE
#error "a private header of httpd: other modules include its public headers (httpd/*.h)"
#endif
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "httpd/stats.h"

namespace hopgate::httpd {

// One I/O thread's counts. Only the owning thread calls the adding members; any thread may read.
class ThreadCounts {
 public:
  // One request answered with `status`, by the handler or by the HTTP layer itself.
  void Answered(int version, int status) {
    add(requests_[static_cast<size_t>(ProtocolOf(version))][StatusClassOf(status)]);
    if (status == 404) add(not_found_);
  }
  // One TLS connection that ended before its handshake completed.
  void HandshakeFailed() { add(handshake_failures_); }

  uint64_t Requests(Protocol p, size_t status_class) const {
    return requests_[static_cast<size_t>(p)][status_class].load(std::memory_order_relaxed);
  }
  uint64_t NotFound() const { return not_found_.load(std::memory_order_relaxed); }
  uint64_t HandshakeFailures() const { return handshake_failures_.load(std::memory_order_relaxed); }

  // Adds these counts to `s`.
  void AddTo(Stats& s) const {
    for (size_t p = 0; p < kProtocols; ++p) {
      for (size_t k = 0; k < kStatusClasses; ++k) s.requests[p][k] += Requests(static_cast<Protocol>(p), k);
    }
    s.not_found += NotFound();
    s.tls_handshake_failures += HandshakeFailures();
  }

 private:
  // The owner is the only writer, so a plain load and store add one without a locked instruction.
  static void add(std::atomic<uint64_t>& c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::array<std::array<std::atomic<uint64_t>, kStatusClasses>, kProtocols> requests_{};
  std::atomic<uint64_t> not_found_{0};
  std::atomic<uint64_t> handshake_failures_{0};
};

}  // namespace hopgate::httpd
