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
// one that has sent nothing), an HTTP/2 connection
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
// How long a request body may make no progress. The answer never waits for a body (it goes out
// once the head is in); the body is read and dropped only so that the connection can go on, as
// nginx reads a body it discards, and nginx's wait for such a body (lingering_timeout) is this
// long. An HTTP/1 connection whose body stalls is closed; an HTTP/2 stream the client leaves
// open without sending is reset (NO_ERROR: its answer is complete).
inline constexpr std::chrono::seconds kRequestBodyTimeout{5};
// How long one write may take to be taken by the client: an HTTP/1 response, the frames an
// HTTP/2 connection has to send, or an HTTP/2 response held back by the client's flow-control
// window. A client that does not read its answer has its connection closed (an HTTP/2 stream that
// the client's window holds up is reset with CANCEL). Shorter than nginx's 60 s send_timeout, so
// that such a client cannot hold a graceful shutdown past the 30 s the service gives it: an
// answer here is at most a few MiB, which any client that reads takes in far less.
inline constexpr std::chrono::seconds kSendTimeout{20};
// During a graceful shutdown, a request still being received this long after the shutdown began
// (a head not yet complete, or the body of an answered request) is not waited for: its HTTP/1
// connection closes, its HTTP/2 stream is reset. A client that trickles bytes makes progress and
// so escapes the other limits; this bounds what it can hold a shutdown for, well inside the 30 s.
inline constexpr std::chrono::seconds kShutdownGrace{10};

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
// An HTTP/1 response whose header block is larger than this is not sent: the connection closes
// without it, as HTTP/2 resets the stream of such a response (the same limit, so that both
// protocols answer a target the same way).
inline constexpr size_t kMaxResponseHead = kMaxResponseHeaderBlock;
// HTTP/2 streams a client may have open at once on one connection (SETTINGS_MAX_CONCURRENT_STREAMS).
inline constexpr uint32_t kMaxConcurrentStreams = 250;
// A request body beyond this is not read further; the answer never depends on it. An HTTP/1
// connection closes after its answer (announced with "Connection: close" when the
// Content-Length says so up front); an HTTP/2 stream is reset with NO_ERROR once its answer is
// out, which asks the client to stop sending (RFC 9113, 8.1). nginx's client_max_body_size.
inline constexpr size_t kMaxRequestBody = 1 << 20;

// --- Rates.

// Handshake failures reported to the diagnostic sink per second; the rest of that second's
// failures are counted and reported as one line when the second ends. A scan or a flood of
// aborted handshakes would otherwise write one line each.
inline constexpr int kHandshakeDiagsPerSecond = 10;
// Streams the server itself resets on one HTTP/2 connection (a client's protocol error on a
// stream, a stalled or oversized request, an answer its window holds up): a burst of this many,
// then this many a second. Beyond it the connection ends with GOAWAY ENHANCE_YOUR_CALM, as
// nghttp2 ends one whose client resets streams faster than its own default of the same rate:
// every reset stream has cost a dispatch, and a connection that earns this many is abusive.
inline constexpr int kServerResetBurst = 1000;
inline constexpr int kServerResetsPerSecond = 33;

// The limits above (the diagnostic rate aside), as one server applies them. The defaults are the
// constants; shorter or smaller ones are for tests.
struct Limits {
  std::chrono::milliseconds tls_handshake = kTlsHandshakeTimeout;
  std::chrono::milliseconds request_head = kRequestHeadTimeout;
  std::chrono::milliseconds idle = kIdleTimeout;
  std::chrono::milliseconds linger = kLingerTime;
  size_t linger_bytes = kLingerBytes;
  std::chrono::milliseconds new_connection_grace = kNewConnectionGrace;
  std::chrono::milliseconds request_body = kRequestBodyTimeout;
  std::chrono::milliseconds send = kSendTimeout;
  std::chrono::milliseconds shutdown_grace = kShutdownGrace;
  size_t request_body_bytes = kMaxRequestBody;
  size_t header_block = kHeaderLimit;                 // HTTP/1
  size_t header_list = kHeaderListLimit;              // HTTP/2
  size_t header_block_received = kHeaderBlockLimit;   // HTTP/2
  size_t response_header_block = kMaxResponseHeaderBlock;  // HTTP/2
  size_t response_head = kMaxResponseHead;                 // HTTP/1
  uint32_t concurrent_streams = kMaxConcurrentStreams;     // HTTP/2
  int server_reset_burst = kServerResetBurst;              // HTTP/2
  int server_resets_per_second = kServerResetsPerSecond;   // HTTP/2
};

// A server's settings, fixed at construction.
struct Options {
  // I/O threads; 0 or less for one per hardware thread.
  int io_threads = 0;
  // Connections (plain and TLS) through io_uring where the kernel allows it; false keeps them on
  // epoll.
  bool io_uring = true;
  // Idle plain connections on a ring wait with a receive into a buffer of the thread's pool where
  // the kernel has such pools (5.19+); false makes them wait for readability, as older kernels do.
  // For tests of that path.
  bool io_uring_receive_pool = true;
  // Where diagnostics go; an empty sink drops them.
  DiagSink diag = StderrDiag;
  Limits limits = {};
  // The name (any letter case) of one more request header whose first value the handler gets as
  // Request::extra_header; empty for none, and then no header is compared against it.
  std::string extra_header{};
};

}  // namespace hopgate::httpd
