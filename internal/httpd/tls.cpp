// The TLS front of a listener: the server context, the plain-HTTP refusal, the handshake and the
// choice between the HTTP/2 and HTTP/1 sessions by ALPN.
#include "tls.h"

#include <errno.h>
#include <stdio.h>

#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "http1.h"
#include "http2.h"

namespace hopgate::httpd {

namespace {

// A PEM chain or key larger than this is refused instead of read whole: real ones are a few KiB
// (a long chain tens of KiB), so anything this large is the wrong file, such as a device.
constexpr size_t kMaxPem = 16 << 20;
// Sessions the server cache keeps for TLS 1.2 resumption by session ID. OpenSSL's own default,
// stated here because it bounds the cache's memory: a few KiB a session, some tens of MiB in all.
constexpr long kSessionCacheSize = 20480;
// The first bytes of a connection that tell a TLS handshake from a plain HTTP request: a TLS record
// header is five bytes, and every request line that LooksLikeHttp knows starts with five.
constexpr size_t kSniffBytes = 5;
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

[[nodiscard]] base::Result<std::string> ReadFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return base::unexpected(base::ErrnoError(errno, "open " + path));
  std::string data;
  char buf[16384];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    data.append(buf, n);
    if (data.size() > kMaxPem) {
      fclose(f);
      return base::unexpected(base::MakeError(base::Errc::kInvalid, "read " + path + ": file too large"));
    }
  }
  const bool failed = ferror(f) != 0;
  const int err = errno;
  fclose(f);
  if (failed) return base::unexpected(base::ErrnoError(err, "read " + path));
  return data;
}

bool LooksLikeHttp(const unsigned char* b) {
  const std::string_view s(reinterpret_cast<const char*>(b), kSniffBytes);
  return s == "GET /" || s == "HEAD " || s == "POST " || s == "PUT /" || s == "OPTIO";
}

// A TLS connection from accept until the handshake ends. Registered with its worker so that a
// shutdown closes it while it has not yet sent anything.
class TlsStart : public ConnBase, public std::enable_shared_from_this<TlsStart> {
 public:
  TlsStart(ServerCore& core, Worker& w, tcp::socket sock, std::string peer,
           std::shared_ptr<ssl::context> ctx)
      : core_(core), worker_(w), ctx_(std::move(ctx)), stream_(std::move(sock), *ctx_),
        peer_(std::move(peer)), linger_(w.ioc) {
    core_.ConnOpened();
    worker_.Add(this);
  }
  ~TlsStart() override {
    worker_.Remove(this);
    core_.ConnClosed();
  }

  void Start() {
    if (worker_.shutting_down) return close();
    net::async_read(stream_.next_layer(), net::buffer(head_),
                    [self = shared_from_this()](error_code ec, size_t) { self->onHead(ec); });
  }

  void OnShutdown() override {
    if (!handshaking_) close();
  }

 private:
  void onHead(error_code ec) {
    if (closed_) return;
    if (ec) return fail(ec == net::error::eof ? "EOF" : ec.message());
    if (LooksLikeHttp(head_)) {
      worker_.counts.Answered(10, 400);  // the refusal is an HTTP/1.0 answer
      net::async_write(stream_.next_layer(), net::buffer(kPlainHttpReply.data(), kPlainHttpReply.size()),
                       [self = shared_from_this()](error_code wec, size_t) {
                         if (wec) return self->close();
                         self->linger();
                       });
      return;
    }
    handshaking_ = true;
    stream_.async_handshake(ssl::stream_base::server, net::buffer(head_),
                            [self = shared_from_this()](error_code hec, size_t) {
                              self->onHandshake(hec);
                            });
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
    SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
    const bool h2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
    // The session takes the stream over; this object ends when the last handler lets go.
    closed_ = true;
    if (h2) return StartHttp2(core_, worker_, std::move(stream_), std::move(peer_));
    auto c = std::make_shared<h1::Http1Conn<TlsStream>>(core_, worker_, std::move(stream_), std::move(peer_));
    c->Start();
  }

  // Closing with unread request bytes would reset the connection and could destroy the reply
  // before the client reads it; so end our side, then read and drop briefly before closing.
  void linger() {
    if (closed_) return;
    error_code ignored;
    stream_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    linger_.expires_after(h1::kLingerTime);
    linger_.async_wait([self = shared_from_this()](error_code) { self->close(); });
    drain();
  }

  void drain() {
    stream_.next_layer().async_read_some(
        net::buffer(drain_), [self = shared_from_this()](error_code ec, size_t n) {
          self->drained_ += n;
          if (ec || self->closed_ || self->drained_ > h1::kLingerBytes) return self->close();
          self->drain();
        });
  }

  void fail(const std::string& reason) {
    worker_.counts.HandshakeFailed();
    core_.Diag("http: TLS handshake error from " + peer_ + ": " + reason);
    close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    linger_.cancel();
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
  }

  ServerCore& core_;
  Worker& worker_;
  std::shared_ptr<ssl::context> ctx_;  // outlives the stream, which refers to it
  TlsStream stream_;
  std::string peer_;
  unsigned char head_[kSniffBytes] = {};
  net::steady_timer linger_;
  char drain_[kDrainChunk];
  size_t drained_ = 0;
  bool handshaking_ = false;
  bool closed_ = false;
};

}  // namespace

base::Result<std::shared_ptr<ssl::context>> NewTlsContext(const TLSFiles& files) {
  HG_ASSIGN_OR_RETURN(const std::string chain, ReadFile(files.cert_file));
  HG_ASSIGN_OR_RETURN(const std::string key, ReadFile(files.key_file));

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
  // Returning clients resume instead of paying for a full handshake: stateful resumption through
  // the server cache (TLS 1.2 session IDs) and stateless tickets (both versions, on by default).
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(native, kSessionCacheSize);
  static const unsigned char kSessionContext[] = "hopgate-httpd";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);
  // No passphrase: an encrypted key fails to load instead of OpenSSL prompting on a terminal.
  SSL_CTX_set_default_passwd_cb(native, [](char*, int, int, void*) { return 0; });

  error_code ec;
  ERR_clear_error();
  ctx->use_certificate_chain(net::buffer(chain), ec);
  if (ec) {
    return base::unexpected(base::MakeError(
        base::Errc::kInvalid, "tls: load certificate " + files.cert_file + ": " + OpenSslError(ec.message())));
  }
  ctx->use_private_key(net::buffer(key), ssl::context::pem, ec);
  if (ec) {
    return base::unexpected(base::MakeError(
        base::Errc::kInvalid, "tls: load key " + files.key_file + ": " + OpenSslError(ec.message())));
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return base::unexpected(
        base::MakeError(base::Errc::kInvalid, "tls: private key does not match public key"));
  }
  return ctx;
}

void StartTls(ServerCore& core, Worker& w, tcp::socket sock, std::string peer,
              std::shared_ptr<ssl::context> ctx) {
  std::make_shared<TlsStart>(core, w, std::move(sock), std::move(peer), std::move(ctx))->Start();
}

}  // namespace hopgate::httpd
