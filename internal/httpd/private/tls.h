#pragma once
// httpd (private): the TLS front of a listener: its server context, which a reload replaces
// atomically, the session ticket keys that outlive such a replacement, the start of a TLS
// connection up to the session that ALPN chooses, and the rate limit on the handshake diagnostic.
#ifndef HOPGATE_HTTPD_PRIVATE
#error "a private header of httpd: other modules include its public headers (httpd/*.h)"
#endif
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/evp.h>

#include "base/error.h"
#include "conn.h"

namespace hopgate::httpd {

// How long a session can be resumed (ticket or cache), OpenSSL's default stated: a returning
// browser within a session's usual span skips the full handshake.
inline constexpr std::chrono::hours kSessionLifetime{2};
// A ticket key encrypts new tickets for at least this long, then only decrypts (the client gets
// a new ticket) while it is among the kTicketKeysKept newest. A key is dropped at its third
// successor, at least 2 hours (kSessionLifetime) after its last ticket: every ticket still valid
// decrypts. A key that leaked stops opening new sessions
// within hours, not at the next restart.
inline constexpr std::chrono::hours kTicketKeyRotation{1};
inline constexpr size_t kTicketKeysKept = 3;

// The session ticket keys of one listener, shared by every context it builds, so that a reload of
// the certificate pair does not turn returning clients into full handshakes. Used by the ticket
// callback on any I/O thread: the key set is immutable once published, a reader takes the current
// one with one atomic load and never waits; a rotation publishes a new set (and takes rotate_mu_
// against a second one).
class TicketKeys {
 public:
  [[nodiscard]] static base::Result<std::shared_ptr<TicketKeys>> New();
  ~TicketKeys();
  TicketKeys(const TicketKeys&) = delete;
  TicketKeys& operator=(const TicketKeys&) = delete;

  // OpenSSL's ticket key callback (SSL_CTX_set_tlsext_ticket_key_evp_cb) at `now`: sets `cctx` and
  // `hctx` up with the newest key to encrypt (rotating first when it is due; returns 1), or with
  // the key `name` to decrypt (returns 2: the client gets a new ticket, whichever key opened its
  // old one). Returns 0 when `name` is not kept (a full handshake), -1 on failure.
  int Use(unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cctx, EVP_MAC_CTX* hctx, bool enc,
          std::chrono::steady_clock::time_point now);

  // The ex_data index under which a context points to its keys (Asio owns the app data).
  static int Index();

 private:
  struct Key {
    unsigned char name[16];
    unsigned char aes[32];
    unsigned char hmac[32];
  };
  using Set = std::array<Key, kTicketKeysKept>;  // newest first; an all-zero name is an empty slot

  explicit TicketKeys(EVP_CIPHER* cipher) : cipher_(cipher) {}
  static bool empty(const Key& k);
  bool rotateLocked(std::chrono::steady_clock::time_point now);  // REQUIRES: rotate_mu_ held

  EVP_CIPHER* const cipher_;
  // The current key set; never null once New has returned. A set is wiped when its last reader
  // lets go.
  std::atomic<std::shared_ptr<const Set>> set_;
  std::atomic<std::chrono::steady_clock::rep> rotate_at_{0};
  std::mutex rotate_mu_;  // one rotation at a time; readers never take it
};

// One certificate pair loaded into a server context. Immutable once built; connections that
// started under it keep it until their handshake ends, whatever reloads happen meanwhile.
struct TlsContext {
  std::shared_ptr<ssl::context> ctx;
  std::string digest;  // of the chain and key files' bytes, to tell an unchanged pair
  std::shared_ptr<TicketKeys> keys;  // the listener's; the context's ticket callback uses them
};

// The TLS side of one listener: the files it serves and the context built from them. Current()
// may be called from any thread; Reload() from one thread at a time.
class TlsFront {
 public:
  // Reads both files and builds the context: TLS 1.2 and 1.3, a bounded session cache that is
  // never swept on the request path, session tickets under keys that rotate, ALPN preferring
  // "h2" over "http/1.1". A file that cannot be opened gives its errno error ("open <file>: ...");
  // an encrypted key, a file without a usable PEM certificate or key, or a key that does not
  // match the certificate gives Errc::kInvalid with a text starting "tls: " that says which.
  [[nodiscard]] static base::Result<std::unique_ptr<TlsFront>> New(const TLSFiles& files);

  // Reads the files again. An unchanged pair changes nothing and gives false; a new pair that
  // loads replaces the context for new connections and gives true; otherwise the old context
  // stays and the error is New's. Ticket keys stay, so tickets issued before still resume.
  [[nodiscard]] base::Result<bool> Reload();

  std::shared_ptr<const TlsContext> Current() const { return current_.load(std::memory_order_acquire); }

 private:
  TlsFront(TLSFiles files, std::shared_ptr<TicketKeys> keys) : files_(std::move(files)), keys_(std::move(keys)) {}

  const TLSFiles files_;
  const std::shared_ptr<TicketKeys> keys_;
  std::atomic<std::shared_ptr<const TlsContext>> current_;
};

// Passes handshake failure lines to the server's sink, at most kHandshakeDiagsPerSecond in each
// second of the steady clock; when a second had more, one line at its end says how many were
// left out. Thread-safe without a lock: admission is one compare-and-swap.
class HandshakeDiag {
 public:
  explicit HandshakeDiag(ServerCore& core) : core_(core) {}
  // Reports a failed handshake of `peer` ("http: TLS handshake error from <peer>: <reason>"); the
  // line is built only when it is passed on. `w` is the calling I/O thread, whose event loop
  // times the line about the failures left out.
  void Report(Worker& w, std::string_view peer, std::string_view reason);

 private:
  bool admit(int64_t second);

  ServerCore& core_;
  std::atomic<uint64_t> window_{0};  // second << 8 | lines passed in that second
  std::atomic<int64_t> left_out_{0};
  std::atomic<bool> summary_armed_{false};
};

// Takes over an accepted socket of a TLS listener: waits for the first bytes (no TLS state is
// allocated before they come), refuses plain HTTP, handshakes within Limits::tls_handshake, and
// hands the stream to an HTTP/2 or HTTP/1 session by the negotiated protocol. Runs on `w`'s
// thread. `diag` must outlive the connection.
void StartTls(ServerCore& core, Worker& w, tcp::socket sock, std::string peer,
              std::shared_ptr<const TlsContext> ctx, HandshakeDiag& diag);

}  // namespace hopgate::httpd
