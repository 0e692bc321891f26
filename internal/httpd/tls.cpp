// The TLS front of a listener: the server context and its reload, the session ticket keys, the
// plain-HTTP refusal, the handshake and the choice between the HTTP/2 and HTTP/1 sessions by ALPN.
#include "tls.h"

#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/file.h"
#include "http1.h"
#include "http2.h"

namespace hopgate::httpd {

namespace {

// A PEM chain or key larger than this is refused instead of read whole: real ones are a few KiB
// (a long chain tens of KiB), so anything this large is the wrong file, such as a device.
constexpr size_t kMaxPem = 16 << 20;
// Sessions the server cache keeps for TLS 1.2 resumption by session ID. OpenSSL's own default,
// stated here because it bounds the cache's memory: a few KiB a session, some tens of MiB in all.
// When it is full the oldest session goes; the cache is never swept as a whole (OpenSSL would do
// that every 255 handshakes, under the context's lock, on the thread that happens to be there).
constexpr long kSessionCacheSize = 20480;
// TLS 1.3 tickets sent after each handshake. A click is one connection, and a returning client
// needs one ticket to resume; OpenSSL's default of two doubles the ticket work of every handshake.
constexpr size_t kTicketsPerHandshake = 1;
// The first bytes of a connection that tell a TLS handshake from a plain HTTP request: a TLS record
// header is five bytes, and every request line that LooksLikeHttp knows starts with five. They are
// looked at in place (MSG_PEEK), so the handshake reads them again from the socket.
constexpr size_t kSniffBytes = 5;
// When fewer than kSniffBytes have arrived, the socket is looked at again after this long: the
// bytes already there keep it readable, so a readiness wait would return at once.
constexpr auto kSniffRetry = std::chrono::milliseconds(10);
// Read size for the unread request bytes after the plain-HTTP refusal, which are dropped.
constexpr size_t kDrainChunk = 4096;

// Our ALPN list in wire form, in order of preference.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

constexpr std::string_view kPlainHttpReply =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* sel = nullptr;
  // The first list has the priority: ours.
  if (SSL_select_next_proto(&sel, outlen, kAlpn, sizeof kAlpn, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: carry on without ALPN, i.e. HTTP/1.1
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// The text of the most recent OpenSSL error on this thread, cleared afterwards.
std::string OpenSslError(std::string_view fallback) {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(e);
  return reason ? std::string(reason) : std::string(fallback);
}

// A certificate or key file, read whole. It need not be a regular file (a pipe will do).
[[nodiscard]] base::Result<std::string> ReadPem(const std::string& path) {
  base::Result<std::string> r = base::ReadFile(path, {.max_size = kMaxPem, .regular_only = false});
  if (!r && base::Is(r.error(), base::Errc::kCorrupt)) {
    return base::unexpected(base::MakeError(base::Errc::kInvalid, "read " + path + ": file too large"));
  }
  return r;
}

// Sends with MSG_NOSIGNAL (a peer that has gone must not raise SIGPIPE) and receives on the
// descriptor in the BIO's data; a would-block is a retry, as for OpenSSL's own socket BIO. Both
// pass MSG_DONTWAIT: Asio makes a socket non-blocking only at its first asynchronous operation,
// and a handshake may start on one that has had none; a socket accepted through the ring stays
// blocking.
int NoSignalWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data,
                           static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

// The end of the peer's stream is remembered for BIO_eof, which OpenSSL asks to tell a peer that
// closed without close_notify (an unexpected-EOF error) from a failed receive (errno).
int NoSignalRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data,
                           static_cast<size_t>(len), MSG_DONTWAIT);
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long NoSignalCtrl(BIO* b, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
  return 0;
}

bool LooksLikeHttp(const unsigned char* b) {
  const std::string_view s(reinterpret_cast<const char*>(b), kSniffBytes);
  return s == "GET /" || s == "HEAD " || s == "POST " || s == "PUT /" || s == "OPTIO";
}

base::Error Invalid(std::string text) { return base::MakeError(base::Errc::kInvalid, std::move(text)); }

// SHA-256 over both files, each with its length first, as raw bytes.
std::string PairDigest(const std::string& chain, const std::string& key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  const uint64_t sizes[2] = {chain.size(), key.size()};
  const bool ok = c != nullptr && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(c, &sizes[0], sizeof sizes[0]) == 1 &&
                  EVP_DigestUpdate(c, chain.data(), chain.size()) == 1 &&
                  EVP_DigestUpdate(c, &sizes[1], sizeof sizes[1]) == 1 &&
                  EVP_DigestUpdate(c, key.data(), key.size()) == 1 && EVP_DigestFinal_ex(c, md.data(), &len) == 1;
  EVP_MD_CTX_free(c);
  // Without a digest the pair never counts as unchanged, so a reload still loads it.
  return ok ? std::string(reinterpret_cast<const char*>(md.data()), len) : std::string();
}

}  // namespace

BIO_METHOD* NoSignalSocketBio() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "hopgate socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, NoSignalWrite);
    BIO_meth_set_read(m, NoSignalRead);
    BIO_meth_set_ctrl(m, NoSignalCtrl);
    return m;
  }();
  return method;
}

base::Result<std::shared_ptr<TicketKeys>> TicketKeys::New(const std::string& secret_file,
                                                          std::chrono::system_clock::time_point wall) {
  // Fetched once here instead of by name for every ticket.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (cipher == nullptr) return base::unexpected(base::MakeError("tls: " + OpenSslError("no AES-256-CBC")));
  EVP_KDF* kdf = nullptr;
  if (!secret_file.empty()) {
    kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) {
      EVP_CIPHER_free(cipher);
      return base::unexpected(base::MakeError("tls: " + OpenSslError("no HKDF")));
    }
  }
  auto keys = std::shared_ptr<TicketKeys>(new TicketKeys(cipher, kdf, secret_file));
  std::lock_guard lock(keys->rotate_mu_);
  if (kdf != nullptr) {
    HG_ASSIGN_OR_RETURN(keys->secret_, keys->readSecret());
  }
  if (!keys->rotateLocked(std::chrono::steady_clock::now(), wall)) {
    return base::unexpected(base::MakeError("tls: ticket key: " + OpenSslError("no random bytes")));
  }
  return keys;
}

TicketKeys::~TicketKeys() {
  EVP_KDF_free(kdf_);
  EVP_CIPHER_free(cipher_);
}

base::Result<TicketKeys::Secret> TicketKeys::readSecret() const {
  const std::string what = "tls: ticket key file " + file_ + ": ";
  base::Result<base::UniqueFd> opened = base::OpenForRead(file_, {.max_size = kTicketSecretMax, .regular_only = true});
  if (!opened) return base::unexpected(base::Wrap("tls: ticket key file", std::move(opened.error())));
  const base::UniqueFd fd = std::move(*opened);
  // Checked on the descriptor that is read, so that the file cannot change between the two.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::unexpected(base::ErrnoError(errno, what + "stat"));
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return base::unexpected(Invalid(what + "group or other users may access it (mode " + mode +
                                    "); it must be readable by its owner alone (chmod 600)"));
  }
  base::Result<std::string> r = base::ReadAll(fd.Get(), {.max_size = kTicketSecretMax, .regular_only = true});
  if (!r) return base::unexpected(Invalid(what + r.error().text));
  // Wiped when the last holder lets go, as the keys are.
  Secret secret(new std::string(std::move(*r)), [](const std::string* p) {
    OPENSSL_cleanse(const_cast<char*>(p->data()), p->size());
    delete p;
  });
  if (secret->size() < kTicketSecretMin) {
    return base::unexpected(Invalid(what + std::to_string(secret->size()) + " bytes; it must hold at least " +
                                    std::to_string(kTicketSecretMin) + " secret bytes"));
  }
  return secret;
}

bool TicketKeys::derive(int64_t period, Key& out) const {
  // The period's number goes into the info, so each period's key (its name included) is its own;
  // the label keeps these keys apart from anything else derived from the same secret.
  static constexpr char kSalt[] = "hopgate session ticket keys";
  unsigned char info[8];
  for (int i = 0; i < 8; ++i) info[i] = static_cast<unsigned char>(static_cast<uint64_t>(period) >> (56 - 8 * i));
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf_);
  if (kctx == nullptr) return false;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret_->data()), secret_->size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt), sizeof kSalt - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info),
      OSSL_PARAM_construct_end()};
  const bool ok = EVP_KDF_derive(kctx, reinterpret_cast<unsigned char*>(&out), sizeof out, params) == 1;
  EVP_KDF_CTX_free(kctx);
  return ok;
}

int TicketKeys::Use(unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cctx, EVP_MAC_CTX* hctx, bool enc,
                    std::chrono::steady_clock::time_point now, std::chrono::system_clock::time_point wall) {
  const int64_t t = kdf_ != nullptr ? wall.time_since_epoch().count() : now.time_since_epoch().count();
  if (enc && t >= rotate_at_.load(std::memory_order_relaxed)) {
    // Whoever finds the lock taken goes on with the current key.
    if (std::unique_lock lock(rotate_mu_, std::try_to_lock); lock.owns_lock()) (void)rotateLocked(now, wall);
  }
  const std::shared_ptr<const Set> current = set_.load(std::memory_order_acquire);
  const Set& set = *current;
  size_t i = 0;
  if (enc) {
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(cipher_)) != 1) return -1;
    std::memcpy(name, set[0].name, sizeof set[0].name);
  } else {
    while (i < set.size() && (empty(set[i]) || std::memcmp(name, set[i].name, sizeof set[i].name) != 0)) ++i;
    if (i == set.size()) return 0;
  }
  const Key& k = set[i];
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(k.hmac), sizeof k.hmac),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  const int init = enc ? EVP_EncryptInit_ex2(cctx, cipher_, k.aes, iv, nullptr)
                       : EVP_DecryptInit_ex2(cctx, cipher_, k.aes, iv, nullptr);
  if (init != 1 || EVP_MAC_CTX_set_params(hctx, params) != 1) return -1;
  // A resumed session always gets a new ticket, under the newest key: browsers use a TLS 1.3
  // ticket once, so without one their next connection would be a full handshake.
  return enc ? 1 : 2;
}

base::Result<bool> TicketKeys::Reload(std::chrono::system_clock::time_point wall) {
  if (kdf_ == nullptr) return false;
  HG_ASSIGN_OR_RETURN(Secret fresh, readSecret());
  std::lock_guard lock(rotate_mu_);
  if (*fresh == *secret_) return false;
  const Secret old = std::exchange(secret_, std::move(fresh));
  if (!rotateLocked(std::chrono::steady_clock::now(), wall)) {
    secret_ = old;
    return base::unexpected(base::MakeError("tls: ticket key: " + OpenSslError("key derivation failed")));
  }
  return true;
}

int TicketKeys::Index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool TicketKeys::empty(const Key& k) {
  static constexpr unsigned char kNone[sizeof k.name] = {};
  return std::memcmp(k.name, kNone, sizeof kNone) == 0;
}

bool TicketKeys::rotateLocked(std::chrono::steady_clock::time_point now, std::chrono::system_clock::time_point wall) {
  // Wiped when the last handshake that still uses it lets go.
  std::shared_ptr<Set> next(new Set{}, [](Set* p) {
    OPENSSL_cleanse(p, sizeof *p);
    delete p;
  });
  Set& n = *next;
  if (kdf_ != nullptr) {
    // The period's number from the wall clock alone: every process sharing the secret computes the
    // same one, and so the same keys, whenever it starts.
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch());
    const int64_t period = since.count() / std::chrono::seconds(kTicketKeyRotation).count();
    for (size_t i = 0; i < kTicketKeysKept; ++i) {
      if (!derive(period - static_cast<int64_t>(i), n[i])) return false;
    }
    if (!derive(period + 1, n[kTicketKeysKept])) return false;
    const auto boundary = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>((period + 1) * kTicketKeyRotation));
    rotate_at_.store(boundary.time_since_epoch().count(), std::memory_order_relaxed);
  } else {
    if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(&n[0]), sizeof(Key)) != 1) return false;
    if (const std::shared_ptr<const Set> old = set_.load(std::memory_order_acquire)) {
      for (size_t i = 1; i < kTicketKeysKept; ++i) n[i] = (*old)[i - 1];
    }
    rotate_at_.store((now + kTicketKeyRotation).time_since_epoch().count(), std::memory_order_relaxed);
  }
  set_.store(std::move(next), std::memory_order_release);
  return true;
}

namespace {

int TicketKeyCallback(SSL* s, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cctx,
                      EVP_MAC_CTX* hctx, int enc) {
  auto* keys = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(s), TicketKeys::Index()));
  if (keys == nullptr) return -1;
  return keys->Use(name, iv, cctx, hctx, enc == 1, std::chrono::steady_clock::now(),
                   std::chrono::system_clock::now());
}

// What an operator needs to hear about a key file that will not load, before OpenSSL's own
// reason (which for an encrypted key is "pkcs12 cipherfinal error" or the like).
base::Result<void> CheckKeyText(const std::string& pem, const std::string& file) {
  if (pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
      pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
    return base::unexpected(Invalid("tls: load key " + file +
                                    ": the key is encrypted; the service takes an unencrypted PEM key"));
  }
  if (pem.find("PRIVATE KEY-----") == std::string::npos) {
    return base::unexpected(Invalid("tls: load key " + file + ": no PEM private key in the file"));
  }
  return {};
}

// Builds one server context from the files' contents.
base::Result<std::shared_ptr<ssl::context>> BuildContext(const TLSFiles& files, const std::string& chain,
                                                         const std::string& key, TicketKeys& keys) {
  HG_RETURN_IF_ERROR(CheckKeyText(key, files.key_file));
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return base::unexpected(base::MakeError("tls: " + std::string(e.what())));
  }
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                  SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle keep-alive connection gives its record buffers back (about 34 KiB).
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // Returning clients resume instead of paying for a full handshake: stateless tickets (both
  // versions) under our rotating keys, and the server cache for TLS 1.2 session IDs.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR);
  SSL_CTX_sess_set_cache_size(native, kSessionCacheSize);
  SSL_CTX_set_timeout(native, static_cast<long>(std::chrono::seconds(kSessionLifetime).count()));
  static const unsigned char kSessionContext[] = "hopgate-httpd";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_num_tickets(native, kTicketsPerHandshake);
  SSL_CTX_set_ex_data(native, TicketKeys::Index(), &keys);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(native, TicketKeyCallback);
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);
  // No passphrase: an encrypted key fails to load instead of OpenSSL prompting on a terminal.
  SSL_CTX_set_default_passwd_cb(native, [](char*, int, int, void*) { return 0; });

  error_code ec;
  ERR_clear_error();
  ctx->use_certificate_chain(net::buffer(chain), ec);
  if (ec) {
    return base::unexpected(Invalid("tls: load certificate " + files.cert_file + ": " + OpenSslError(ec.message())));
  }
  BIO* bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                       : nullptr;
  BIO_free(bio);
  if (pkey == nullptr) {
    return base::unexpected(Invalid("tls: load key " + files.key_file + ": " + OpenSslError("unreadable key")));
  }
  X509* leaf = SSL_CTX_get0_certificate(native);
  const bool matches = leaf != nullptr && X509_check_private_key(leaf, pkey) == 1;
  const bool used = matches && SSL_CTX_use_PrivateKey(native, pkey) == 1 && SSL_CTX_check_private_key(native) == 1;
  EVP_PKEY_free(pkey);
  if (!matches) {
    ERR_clear_error();
    return base::unexpected(
        Invalid("tls: key " + files.key_file + " does not match the certificate in " + files.cert_file));
  }
  if (!used) {
    return base::unexpected(Invalid("tls: load key " + files.key_file + ": " + OpenSslError("unusable key")));
  }
  return ctx;
}

// The leaf certificate's expiry in seconds since the epoch; 0 when it cannot be read.
int64_t NotAfter(SSL_CTX* native) {
  const X509* leaf = SSL_CTX_get0_certificate(native);
  struct tm tm {};
  if (leaf == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

base::Result<std::shared_ptr<const TlsContext>> LoadContext(const TLSFiles& files,
                                                            const std::shared_ptr<TicketKeys>& keys,
                                                            const TlsContext* unless_same_as) {
  HG_ASSIGN_OR_RETURN(const std::string chain, ReadPem(files.cert_file));
  HG_ASSIGN_OR_RETURN(std::string key, ReadPem(files.key_file));
  std::string digest = PairDigest(chain, key);
  if (unless_same_as != nullptr && !digest.empty() && digest == unless_same_as->digest) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::shared_ptr<const TlsContext>();
  }
  auto ctx = BuildContext(files, chain, key, *keys);
  OPENSSL_cleanse(key.data(), key.size());
  if (!ctx) return base::unexpected(std::move(ctx.error()));
  const int64_t not_after = NotAfter((*ctx)->native_handle());
  return std::make_shared<const TlsContext>(TlsContext{std::move(*ctx), std::move(digest), keys, not_after});
}

// A TLS connection from accept until the handshake ends. Registered with its worker so that a
// shutdown closes it while it has not yet sent anything, and so that the sweep ends it at its
// handshake deadline. Until the first bytes arrive it holds only its socket and its timer:
// thousands of connections that never speak cost no TLS state.
class TlsStart : public ConnBase, public std::enable_shared_from_this<TlsStart> {
 public:
  TlsStart(ServerCore& core, Worker& w, TlsTransport sock, std::string peer,
           std::shared_ptr<const TlsContext> ctx, HandshakeDiag& diag)
      : ConnBase(w), core_(core), diag_(diag), ctx_(std::move(ctx)), sock_(std::move(sock)),
        peer_(std::move(peer)), deadline_(std::chrono::steady_clock::now() + core.limits.tls_handshake),
        timer_(w.ioc) {}

  void Start() {
    if (home.shutting_down) return close();
    // Under load the ClientHello is usually there by the time the connection is accepted: one
    // receive then saves the readiness wait (an epoll_ctl and a pass through the event loop).
    readHead();
  }

  void OnShutdown() override {
    if (!handshaking_) close();
  }

  void OnSweep(std::chrono::steady_clock::time_point now) override {
    if (now >= deadline_) fail("timeout");
  }

 private:
  // A readiness wait, not a pending read: no buffer is held while the peer is silent.
  void waitHead() {
    sock_.async_wait(false, tcp::socket::wait_read, [self = shared_from_this()](error_code ec) { self->onReadable(ec); });
  }

  void onReadable(error_code ec) {
    if (closed_) return;
    if (ec) return fail(ec.message());
    readHead();
  }

  void readHead() {
    // MSG_DONTWAIT: Asio's own synchronous read would block in poll(2) when nothing is there.
    unsigned char first[kSniffBytes];
    const ssize_t n = ::recv(sock_.native_handle(), first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return fail("EOF");
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return waitHead();
      return fail(std::system_category().message(errno));
    }
    if (static_cast<size_t>(n) < kSniffBytes) {
      timer_.expires_after(kSniffRetry);
      timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec && !self->closed_) self->readHead();
      });
      return;
    }
    if (LooksLikeHttp(first)) return refuse();
    handshaking_ = true;
    stream_.emplace(std::move(sock_), ctx_->ctx->native_handle());
    if (!stream_->ok()) {
      handshaking_ = false;
      return fail(OpenSslError("no TLS state"));
    }
    stream_->async_handshake([self = shared_from_this()](error_code hec, size_t) { self->onHandshake(hec); });
  }

  void onHandshake(error_code ec) {
    handshaking_ = false;
    if (closed_) return;
    if (ec) {
      if (ec == net::error::eof || ec == ssl::error::stream_truncated) return fail("EOF");
      return fail(ec.message());
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_->native_handle(), &proto, &len);
    const bool h2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
    // The session takes the stream over; this object ends when the last handler lets go.
    closed_ = true;
    if (h2) return StartHttp2(core_, home, std::move(*stream_), std::move(peer_));
    auto c = std::make_shared<h1::Http1Conn<TlsStream>>(core_, home, std::move(*stream_), std::move(peer_));
    c->Start();
  }

  void refuse() {
    deadline_ = std::chrono::steady_clock::time_point::max();  // no handshake is coming
    drain_buf_ = std::make_unique<unsigned char[]>(kDrainChunk);
    home.counts.Answered(10, 400);  // the refusal is an HTTP/1.0 answer
    net::async_write(sock_, net::buffer(kPlainHttpReply.data(), kPlainHttpReply.size()),
                     [self = shared_from_this()](error_code wec, size_t) {
                       if (wec) return self->close();
                       self->linger();
                     });
  }

  // Closing with unread request bytes would reset the connection and could destroy the reply
  // before the client reads it; so end our side, then read and drop briefly before closing.
  void linger() {
    if (closed_) return;
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    timer_.expires_after(core_.limits.linger);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec != net::error::operation_aborted) self->close();
    });
    drain();
  }

  void drain() {
    sock_.async_read_some(net::buffer(drain_buf_.get(), kDrainChunk), [self = shared_from_this()](error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->closed_ || self->drained_ > self->core_.limits.linger_bytes) return self->close();
      self->drain();
    });
  }

  void fail(const std::string& reason) {
    if (closed_) return;
    home.counts.HandshakeFailed();
    diag_.Report(home, peer_, reason);
    close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    timer_.cancel();
    TlsTransport& s = stream_ ? stream_->next_layer() : sock_;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }

  ServerCore& core_;
  HandshakeDiag& diag_;
  const std::shared_ptr<const TlsContext> ctx_;  // its ticket keys serve the handshake
  TlsTransport sock_;                 // until the handshake starts; then inside stream_
  std::optional<TlsStream> stream_;   // from the first bytes on
  std::string peer_;
  std::unique_ptr<unsigned char[]> drain_buf_;  // kDrainChunk bytes, once refused
  // The handshake's time limit, kept by the sweep; none once the connection is refused.
  std::chrono::steady_clock::time_point deadline_;
  net::steady_timer timer_;  // the wait for the first bytes, then the refusal's linger
  size_t drained_ = 0;
  bool handshaking_ = false;
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<TlsFront>> TlsFront::New(const TLSFiles& files) {
  HG_ASSIGN_OR_RETURN(std::shared_ptr<TicketKeys> keys, TicketKeys::New(files.ticket_key_file));
  HG_ASSIGN_OR_RETURN(std::shared_ptr<const TlsContext> ctx, LoadContext(files, keys, nullptr));
  std::unique_ptr<TlsFront> front(new TlsFront(files, std::move(keys)));
  front->current_.store(std::move(ctx), std::memory_order_release);
  return front;
}

base::Result<bool> TlsFront::Reload() {
  const std::shared_ptr<const TlsContext> old = Current();
  HG_ASSIGN_OR_RETURN(std::shared_ptr<const TlsContext> ctx, LoadContext(files_, keys_, old.get()));
  if (!ctx) return false;
  current_.store(std::move(ctx), std::memory_order_release);
  return true;
}

bool HandshakeDiag::admit(int64_t second) {
  const auto sec = static_cast<uint64_t>(second);
  uint64_t cur = window_.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next;
    if ((cur >> 8) < sec) {
      next = (sec << 8) | 1;
    } else if ((cur & 0xff) < static_cast<uint64_t>(kHandshakeDiagsPerSecond)) {
      next = cur + 1;
    } else {
      return false;
    }
    if (window_.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return true;
  }
}

void HandshakeDiag::Report(Worker& w, std::string_view peer, std::string_view reason) {
  using std::chrono::steady_clock;
  const auto second = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now().time_since_epoch());
  if (admit(second.count())) {
    std::string line = "http: TLS handshake error from ";
    line.append(peer).append(": ").append(reason);
    return core_.Diag(line);
  }
  left_out_.fetch_add(1, std::memory_order_relaxed);
  if (summary_armed_.exchange(true, std::memory_order_acq_rel)) return;
  // The line about this second's left-out failures comes when it ends, even if no failure
  // follows; the timer lives in the handler, on the thread that found the first one.
  auto t = std::make_shared<net::steady_timer>(w.ioc);
  t->expires_at(steady_clock::time_point(second + std::chrono::seconds(1)));
  t->async_wait([this, t](error_code) {
    summary_armed_.store(false, std::memory_order_release);
    const int64_t n = left_out_.exchange(0, std::memory_order_acq_rel);
    if (n == 0) return;
    core_.Diag("http: TLS handshake error: " + std::to_string(n) + " more in the last second left out");
  });
}

void StartTls(ServerCore& core, Worker& w, TlsTransport sock, std::string peer,
              std::shared_ptr<const TlsContext> ctx, HandshakeDiag& diag) {
  std::make_shared<TlsStart>(core, w, std::move(sock), std::move(peer), std::move(ctx), diag)->Start();
}

}  // namespace hopgate::httpd
