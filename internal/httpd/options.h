#pragma once
// httpd: what a server is given at construction: its threads, where its diagnostics go, the TLS
// files of a listener, and every limit it holds its clients to. Each limit is a named constant
// with the reason for its value; Options carries them all, so that a test can shorten one. No
// protocol library is included here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace hopgate::httpd {

// The files of a TLS listener: the certificate chain (PEM, leaf first), its key (PEM) and,
// optionally, the secret its session ticket keys are derived from.
struct TLSFiles {
  std::string cert_file;
  std::string key_file;
  // Empty: the listener's ticket keys are its own, random and rotating, so a ticket resumes only
  // on this process. Otherwise a file of at least 32 secret bytes, readable by its owner alone
  // (no group or other permission bits), from which the keys of each rotation period are derived
  // (HKDF-SHA256 over the secret and the period's number): every process given the same file
  // encrypts and accepts the same tickets, without talking to the others. Its contents are never
  // written anywhere.
  std::string ticket_key_file = {};
};

// Receives the HTTP layer's own diagnostics (a failed TLS handshake, an accept error that is
// retried), one message per call without a line feed: "http: TLS handshake error from ...".
// Called from any I/O thread, concurrently.
using DiagSink = std::function<void(std::string_view msg)>;

// Writes one diagnostic line to standard error in one write: the local date and time as
// "YYYY/MM/DD hh:mm:ss ", then `msg`, then a line feed. Not a JSON record. The default sink.
void StderrDiag(std::string_view msg);

// --- Time limits. A connection past one of them is closed; they are checked by one sweep per I/O
// thread, at most a second apart, so a limit may take up to a second longer.

// A TLS connection must have finished its handshake this long after accept. No real client needs
// more than a few round trips; without a limit a peer that never finishes holds its descriptor
// and handshake state for ever.
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};
// How long a request head (HTTP/1 request line and header fields, HTTP/2 header block) may take
// from its first byte to its end. A real client sends its head in one go; this only ends
// connections that hold a descriptor by never finishing one (slowloris).
inline constexpr std::chrono::seconds kRequestHeadTimeout{60};
// How long a connection may wait for its client: an HTTP/1 connection between requests (or a new
// one that has sent nothing, or one whose request body stopped coming), an HTTP/2 connection
// without open streams (which first gets GOAWAY). Longer than any browser keeps an idle
// connection (Chrome and Firefox give up after 300 s of no use at most, most after far less), so
// idle descriptors cannot pile up until accept fails.
inline constexpr std::chrono::seconds kIdleTimeout{120};
// After the last answer on a connection that still has unread request bytes, the server stops
// sending and reads (and drops) for at most this long, or this many bytes, before closing, so
// that the peer gets the answer (a response, a GOAWAY) instead of a reset that destroys it.
inline constexpr std::chrono::milliseconds kLingerTime{500};
inline constexpr size_t kLingerBytes = 256 * 1024;
// A connection that has not sent its first request counts as idle at a graceful shutdown only
// this long after accept: a client that connected just before the shutdown still gets its first
// request answered.
inline constexpr std::chrono::seconds kNewConnectionGrace{5};

// --- Size limits, set well above what real clients send.

// An HTTP/1 request header block beyond this is answered 431 and the connection closed.
inline constexpr size_t kHeaderLimit = 1 << 20;
// The header list an HTTP/2 request may have (SETTINGS_MAX_HEADER_LIST_SIZE, counted as the
// protocol counts it: name, value and 32 per field); a longer one is answered 431 on its stream.
// Not more: nghttp2's HPACK decoder cannot take a single field over 64 KiB (it ends the
// connection with COMPRESSION_ERROR), so a larger limit would promise what the decoder cannot keep.
inline constexpr size_t kHeaderListLimit = 64 * 1024;
// An HTTP/2 header block beyond this, as received (frame headers and payloads of HEADERS and
// CONTINUATION) or as decoded, ends the connection with GOAWAY ENHANCE_YOUR_CALM. nghttp2 checks
// every decoded field before the session sees it, and a one-byte reference to a 4 KiB
// dynamic-table entry decodes to 4 KiB: without a bound, one block of such references costs
// seconds of CPU. Four times the list limit still leaves a client that merely sends too much a
// 431, at a bounded cost per block.
inline constexpr size_t kHeaderBlockLimit = 4 * kHeaderListLimit;
// An HTTP/2 response whose header block (as nghttp2 bounds it before compressing) is larger than
// this has its stream reset instead: the block is held whole while it is sent, and no client
// takes more (browsers stop at 256 KiB, nghttp2-based clients at a 64 KiB field).
inline constexpr size_t kMaxResponseHeaderBlock = 1024 * 1024;
// HTTP/2 streams a client may have open at once on one connection (SETTINGS_MAX_CONCURRENT_STREAMS).
inline constexpr uint32_t kMaxConcurrentStreams = 250;

// --- Rates.

// Handshake failures reported to the diagnostic sink per second; the rest of that second's
// failures are counted and reported as one line when the second ends. A scan or a flood of
// aborted handshakes would otherwise write one line each.
inline constexpr int kHandshakeDiagsPerSecond = 10;

// The limits above (the diagnostic rate aside), as one server applies them. The defaults are the constants; shorter or
// smaller ones are for tests.
struct Limits {
  std::chrono::milliseconds tls_handshake = kTlsHandshakeTimeout;
  std::chrono::milliseconds request_head = kRequestHeadTimeout;
  std::chrono::milliseconds idle = kIdleTimeout;
  std::chrono::milliseconds linger = kLingerTime;
  size_t linger_bytes = kLingerBytes;
  std::chrono::milliseconds new_connection_grace = kNewConnectionGrace;
  size_t header_block = kHeaderLimit;                 // HTTP/1
  size_t header_list = kHeaderListLimit;              // HTTP/2
  size_t header_block_received = kHeaderBlockLimit;   // HTTP/2
  size_t response_header_block = kMaxResponseHeaderBlock;  // HTTP/2
  uint32_t concurrent_streams = kMaxConcurrentStreams;     // HTTP/2
};

// A server's settings, fixed at construction.
struct Options {
  // I/O threads; 0 or less for one per hardware thread.
  int io_threads = 0;
  // Plain connections through io_uring where the kernel allows it; false keeps them on epoll.
  bool io_uring = true;
  // Where diagnostics go; an empty sink drops them.
  DiagSink diag = StderrDiag;
  Limits limits = {};
  // The name (any letter case) of one more request header whose first value the handler gets as
  // Request::extra_header; empty for none, and then no header is compared against it.
  std::string extra_header{};
};

}  // namespace hopgate::httpd
