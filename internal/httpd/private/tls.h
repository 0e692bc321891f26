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
// A ticket key secret file holds at least this many bytes (256 bits of secret when they are
// random), and at most kTicketSecretMax: a larger file is the wrong one.
inline constexpr size_t kTicketSecretMin = 32;
inline constexpr size_t kTicketSecretMax = 4096;

// The session ticket keys of one listener, shared by every context it builds, so that a reload of
// the certificate pair does not turn returning clients into full handshakes. The keys come from
// one of two sources: random bytes of this process, rotated kTicketKeyRotation after the last
// rotation; or a secret file (TLSFiles::ticket_key_file), from which the key of each period of
// the wall clock (its number: seconds since the epoch divided by kTicketKeyRotation) is derived,
// rotated at the periods' boundaries, so that processes sharing the file agree without talking.
// Derived, the next period's key is accepted as well, for a process whose clock runs a little ahead.
// Used by the ticket callback on any I/O thread: the key set is immutable once published, a reader
// takes the current one with one atomic load and never waits; a rotation or a reload publishes a
// new set (and takes rotate_mu_ against another).
class TicketKeys {
 public:
  // Random keys without `secret_file`; keys derived from it with one. The file's errors are
  // Errc::kInvalid texts that start "tls: ticket key file <path>: ", or its open's errno error as
  // "tls: ticket key file: open <path>: ..."; none shows its contents. `wall` is the time of day
  // the first derived keys are for (now, but in tests).
  [[nodiscard]] static base::Result<std::shared_ptr<TicketKeys>> New(
      const std::string& secret_file = "", std::chrono::system_clock::time_point wall = std::chrono::system_clock::now());
  ~TicketKeys();
  TicketKeys(const TicketKeys&) = delete;
  TicketKeys& operator=(const TicketKeys&) = delete;

  // OpenSSL's ticket key callback (SSL_CTX_set_tlsext_ticket_key_evp_cb) at `now` (and `wall`, the
  // time of day that derived keys go by): sets `cctx` and `hctx` up with the newest key to
  // encrypt (rotating first when it is due; returns 1), or with the key `name` to decrypt (returns
  // 2: the client gets a new ticket, whichever key opened its old one). Returns 0 when `name` is
  // not kept (a full handshake), -1 on failure.
  int Use(unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cctx, EVP_MAC_CTX* hctx, bool enc,
          std::chrono::steady_clock::time_point now, std::chrono::system_clock::time_point wall);

  // Reads the secret file again: false when it is unchanged (or there is none), true when keys
  // derived from its new contents took over (tickets issued under the old ones no longer resume),
  // New's error when it does not load (the keys in use stay).
  [[nodiscard]] base::Result<bool> Reload(std::chrono::system_clock::time_point wall);

  // The ex_data index under which a context points to its keys (Asio owns the app data).
  static int Index();

 private:
  struct Key {
    unsigned char name[16];
    unsigned char aes[32];
    unsigned char hmac[32];
  };
  // The current key first, then the older ones, newest first; derived keys have the next period's
  // last. An all-zero name is an empty slot.
  using Set = std::array<Key, kTicketKeysKept + 1>;
  using Secret = std::shared_ptr<const std::string>;  // wiped when let go

  TicketKeys(EVP_CIPHER* cipher, EVP_KDF* kdf, std::string file) : cipher_(cipher), kdf_(kdf), file_(std::move(file)) {}
  static bool empty(const Key& k);
  [[nodiscard]] base::Result<Secret> readSecret() const;
  bool derive(int64_t period, Key& out) const;  // REQUIRES: rotate_mu_ held (reads secret_)
  // REQUIRES: rotate_mu_ held.
  bool rotateLocked(std::chrono::steady_clock::time_point now, std::chrono::system_clock::time_point wall);

  EVP_CIPHER* const cipher_;
  EVP_KDF* const kdf_;       // HKDF; null without a secret file
  const std::string file_;   // the secret file; empty for random keys
  // The current key set; never null once New has returned. A set is wiped when its last reader
  // lets go.
  std::atomic<std::shared_ptr<const Set>> set_;
  // When the next rotation is due: on the steady clock for random keys, on the wall clock for
  // derived ones.
  std::atomic<int64_t> rotate_at_{0};
  std::mutex rotate_mu_;  // one rotation or reload at a time; readers never take it
  Secret secret_;         // guarded by rotate_mu_; null for random keys
};

// One certificate pair loaded into a server context. Immutable once built; connections that
// started under it keep it until their handshake ends, whatever reloads happen meanwhile.
struct TlsContext {
  std::shared_ptr<ssl::context> ctx;
  std::string digest;  // of the chain and key files' bytes, to tell an unchanged pair
  std::shared_ptr<TicketKeys> keys;  // the listener's; the context's ticket callback uses them
  int64_t not_after = 0;  // the leaf certificate's expiry, in seconds since the epoch
};

// The TLS side of one listener: the files it serves and the context built from them. Current()
// may be called from any thread; Reload() from one thread at a time.
class TlsFront {
 public:
  // Reads the files and builds the context: TLS 1.2 and 1.3, a bounded session cache that is
  // never swept on the request path, session tickets under keys that rotate (TicketKeys, from
  // the ticket key file when there is one), ALPN preferring "h2" over "http/1.1". A file that
  // cannot be opened gives its errno error ("open <file>: ..."); an encrypted key, a file without
  // a usable PEM certificate or key, or a key that does not match the certificate gives
  // Errc::kInvalid with a text starting "tls: " that says which; a ticket key file TicketKeys::New's.
  [[nodiscard]] static base::Result<std::unique_ptr<TlsFront>> New(const TLSFiles& files);

  // Reads the pair again. An unchanged pair changes nothing and gives false; a new pair that
  // loads replaces the context for new connections and gives true; otherwise the old context
  // stays and the error is New's. Ticket keys stay, so tickets issued before still resume.
  [[nodiscard]] base::Result<bool> Reload();
  // Reads the ticket key file again (TicketKeys::Reload).
  [[nodiscard]] base::Result<bool> ReloadTicketKeys() { return keys_->Reload(std::chrono::system_clock::now()); }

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
void StartTls(ServerCore& core, Worker& w, TlsTransport sock, std::string peer,
              std::shared_ptr<const TlsContext> ctx, HandshakeDiag& diag);

}  // namespace hopgate::httpd
