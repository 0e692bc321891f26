#pragma once
// httpd (private): a TLS connection straight on its TCP socket. OpenSSL reads and writes the
// descriptor itself, and waits for the socket's readiness stand in for blocking. Asio's
// ssl::stream puts a BIO pair and two record-sized buffers of its own between the two, some
// 68 KiB per connection for as long as it lives, idle or not; here a connection holds OpenSSL's
// session state, whose record buffers go back while it waits (SSL_MODE_RELEASE_BUFFERS).
//
// The operations follow Asio's stream concepts (async_read_some, async_write_some), so Asio's
// composed writes work on it. At most one read, one write and one handshake or close_notify in
// flight, all on the socket's own thread; the object must not move while one is.
#ifndef HOPGATE_HTTPD_PRIVATE
#error "a private header of httpd: other modules include its public headers (httpd/*.h)"
#endif
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "uring.h"

namespace hopgate::httpd {

// The TCP socket under a TLS connection: an Asio socket, or, on a thread with a ring, a bare
// descriptor whose waits, reads and writes go through the ring. The ring's form leaves no state
// in Asio's reactor: Asio keeps a watched descriptor's reactor state in a pool until the event
// loop ends, and after a flood of connections those small blocks, one per connection that was,
// pin the freed memory between them in the heap.
//
// Offers what TlsSocket and the sessions use of a socket. On the ring, at most one operation per
// side is in flight (UringSocket::AsyncPoll); handlers that do not fit an IoHandler are boxed.
class TlsTransport {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using error_code = boost::system::error_code;

  explicit TlsTransport(boost::asio::ip::tcp::socket s) : sock_(std::move(s)) {}
  explicit TlsTransport(UringSocket s) : ring_(std::move(s)) {}
  TlsTransport(TlsTransport&&) noexcept = default;  // only while no operation is in flight
  TlsTransport& operator=(TlsTransport&&) = delete;

  executor_type get_executor() {
    return sock_ ? sock_->get_executor() : executor_type(ring_->context().get_executor());
  }
  int native_handle() { return sock_ ? sock_->native_handle() : ring_->native_handle(); }
  TlsTransport& lowest_layer() { return *this; }

  // Calls `h(error_code)` once the socket is readable or writable (`w`), on the read side's or
  // the write side's slot (`side_write`).
  template <class H>
  void async_wait(bool side_write, boost::asio::socket_base::wait_type w, H&& h) {
    if (sock_) return sock_->async_wait(w, std::forward<H>(h));
    ring_->AsyncPoll(side_write, w == boost::asio::socket_base::wait_write,
                     Box([h = std::forward<H>(h)](const error_code& ec, size_t) mutable { h(ec); }));
  }
  template <class Buffers, class H>
  void async_read_some(const Buffers& b, H&& h) {
    if (sock_) return sock_->async_read_some(b, std::forward<H>(h));
    ring_->async_read_some(*boost::asio::buffer_sequence_begin(b), Box(std::forward<H>(h)));
  }
  // On the ring, completes once all of the first buffer is written (a valid "some").
  template <class Buffers, class H>
  void async_write_some(const Buffers& b, H&& h) {
    if (sock_) return sock_->async_write_some(b, std::forward<H>(h));
    ring_->AsyncWriteAll(*boost::asio::buffer_sequence_begin(b), Box(std::forward<H>(h)));
  }
  void set_option(const boost::asio::ip::tcp::no_delay& o, error_code& ec) {
    if (sock_) return (void)sock_->set_option(o, ec);
    ring_->set_option(o, ec);
  }
  void shutdown(boost::asio::socket_base::shutdown_type what, error_code& ec) {
    if (sock_) return (void)sock_->shutdown(what, ec);
    ring_->shutdown(what, ec);
  }
  void close(error_code& ec) {
    if (sock_) return (void)sock_->close(ec);
    ring_->close(ec);
  }

 private:
  // A handler as an IoHandler: inline when it fits, else on the heap for the operation's span.
  template <class H>
  static IoHandler Box(H&& h) {
    using D = std::decay_t<H>;
    if constexpr (IoHandler::kFits<D>) {
      return IoHandler(std::forward<H>(h));
    } else {
      return IoHandler([p = std::make_unique<D>(std::forward<H>(h))](const error_code& ec, size_t n) { (*p)(ec, n); });
    }
  }

  std::optional<boost::asio::ip::tcp::socket> sock_;
  std::optional<UringSocket> ring_;
};

// The socket BIO's own writes may raise SIGPIPE, which the program does not ignore: this one sends
// with MSG_NOSIGNAL. Created once; shared by every connection.
BIO_METHOD* NoSignalSocketBio();

class TlsSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using error_code = boost::system::error_code;

  // Takes `sock` with a new server-side SSL of `ctx` on it; ok() is false when OpenSSL could not
  // make one.
  TlsSocket(TlsTransport sock, SSL_CTX* ctx) : sock_(std::move(sock)), ssl_(SSL_new(ctx)) {
    BIO* bio = ssl_ ? BIO_new(NoSignalSocketBio()) : nullptr;
    if (bio == nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(sock_.native_handle())));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
    // A read takes what the socket has, up to a record buffer, in one receive.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  TlsSocket(TlsSocket&& o) noexcept
      : sock_(std::move(o.sock_)), ssl_(std::exchange(o.ssl_, nullptr)), read_needs_(o.read_needs_) {}
  TlsSocket& operator=(TlsSocket&&) = delete;
  ~TlsSocket() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  bool ok() const { return ssl_ != nullptr; }
  executor_type get_executor() { return sock_.get_executor(); }
  TlsTransport& next_layer() { return sock_; }
  TlsTransport& lowest_layer() { return sock_; }
  SSL* native_handle() { return ssl_; }

  template <class H>
  void async_handshake(H&& h) {
    run(Op::kHandshake, nullptr, 0, std::forward<H>(h), true);
  }
  template <class Buffers, class H>
  void async_read_some(const Buffers& b, H&& h) {
    const boost::asio::mutable_buffer m = first(b);
    run(Op::kRead, m.data(), m.size(), std::forward<H>(h), true);
  }
  template <class Buffers, class H>
  void async_write_some(const Buffers& b, H&& h) {
    const boost::asio::const_buffer c = first(b);
    run(Op::kWrite, const_cast<void*>(c.data()), c.size(), std::forward<H>(h), true);
  }
  // Calls `h(error_code)` once a read may find something: at once when OpenSSL holds bytes it has
  // not yet tried to decrypt, else when the socket is readable (writable, when the last
  // read_some_now needed to write first). No buffer is held while it waits.
  template <class H>
  void async_wait_readable(H&& h) {
    if (read_needs_ == Needs::kNothing && SSL_has_pending(ssl_) == 1) {
      boost::asio::post(sock_.get_executor(), [h = std::forward<H>(h)]() mutable { h(error_code()); });
      return;
    }
    sock_.async_wait(false,
                     read_needs_ == Needs::kWrite ? boost::asio::socket_base::wait_write
                                                  : boost::asio::socket_base::wait_read,
                     std::forward<H>(h));
  }
  // Reads into `data` what is there without waiting. Returns the bytes read; 0 with `ec` clear
  // when no whole record is in yet (wait with async_wait_readable), 0 with `ec` set at the end of
  // the stream (eof after the peer's close_notify) or on an error.
  size_t read_some_now(void* data, size_t size, error_code& ec) {
    ERR_clear_error();
    errno = 0;
    ec = {};
    read_needs_ = Needs::kNothing;
    const int r = SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
    if (r > 0) return static_cast<size_t>(r);
    const int e = SSL_get_error(ssl_, r);
    // What OpenSSL holds is not a whole record (with read-ahead it may hold part of one): the
    // next try waits for the socket.
    if (e == SSL_ERROR_WANT_READ) {
      read_needs_ = Needs::kRead;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      read_needs_ = Needs::kWrite;
    } else {
      ec = failure(e);
    }
    return 0;
  }
  // Sends close_notify and calls `h(error_code)` once it is written. The server sends it only when
  // it ends the connection itself, so it does not wait for the peer's: whatever the peer still
  // sends is left to the caller's drain of the TCP socket. A client that reads to the end then
  // sees an orderly end of the session and keeps it for resuming, and the session stays in the
  // server's cache (OpenSSL drops the session of a connection freed without it). A read in flight
  // ends with end-of-stream at the next record.
  template <class H>
  void async_close_notify(H&& h) {
    SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_RECEIVED_SHUTDOWN);
    run(Op::kCloseNotify, nullptr, 0, [h = std::forward<H>(h)](error_code ec, size_t) mutable { h(ec); }, true);
  }

 private:
  enum class Op { kHandshake, kRead, kWrite, kCloseNotify };

  // The first non-empty buffer of a sequence (an empty one when there is none).
  template <class Buffers>
  static auto first(const Buffers& b) {
    const auto begin = boost::asio::buffer_sequence_begin(b);
    const auto end = boost::asio::buffer_sequence_end(b);
    using B = std::decay_t<decltype(*begin)>;
    for (auto it = begin; it != end; ++it) {
      if (it->size() != 0) return B(*it);
    }
    return B();
  }

  // Tries the operation; on want-read or want-write waits for the socket and tries again. An
  // operation that ends at once completes through the executor, never inside its initiation.
  template <class H>
  void run(Op op, void* data, size_t size, H&& h, bool initiating) {
    ERR_clear_error();
    errno = 0;  // failure() reads it for SSL_ERROR_SYSCALL
    int r = 0;
    switch (op) {
      case Op::kHandshake:
        r = SSL_do_handshake(ssl_);
        break;
      case Op::kRead:
        r = size == 0 ? 0 : SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
        if (size == 0) return complete(std::forward<H>(h), {}, 0, initiating);
        break;
      case Op::kWrite:
        r = size == 0 ? 0 : SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
        if (size == 0) return complete(std::forward<H>(h), {}, 0, initiating);
        break;
      case Op::kCloseNotify:
        r = SSL_shutdown(ssl_);
        if (r >= 0) return complete(std::forward<H>(h), {}, 0, initiating);
        break;
    }
    if (r > 0) return complete(std::forward<H>(h), {}, op == Op::kHandshake ? 0 : static_cast<size_t>(r), initiating);
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // Reads wait on the read side; writes, the handshake and close_notify on the write side.
      sock_.async_wait(op != Op::kRead,
                       e == SSL_ERROR_WANT_READ ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write,
                       [this, op, data, size, h = std::forward<H>(h)](error_code ec) mutable {
                         if (ec) return h(ec, size_t{0});
                         run(op, data, size, std::move(h), false);
                       });
      return;
    }
    complete(std::forward<H>(h), failure(e), 0, initiating);
  }

  template <class H>
  void complete(H&& h, error_code ec, size_t n, bool initiating) {
    if (!initiating) return h(ec, n);
    boost::asio::post(sock_.get_executor(), [h = std::forward<H>(h), ec, n]() mutable { h(ec, n); });
  }

  // The error of a failed operation, as Asio's own TLS stream reports it: end-of-stream for the
  // peer's close_notify, stream_truncated for an end without one.
  static error_code failure(int e) {
    namespace asio_ssl = boost::asio::ssl;
    if (e == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
    if (e == SSL_ERROR_SYSCALL) {
      const int err = errno;
      ERR_clear_error();
      if (err != 0 && err != EAGAIN) return {err, boost::system::system_category()};
      return asio_ssl::error::stream_truncated;
    }
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio_ssl::error::stream_truncated;
    if (code == 0) return asio_ssl::error::unspecified_system_error;
    return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
  }

  TlsTransport sock_;
  SSL* ssl_;
  // What the last read_some_now found missing.
  enum class Needs { kNothing, kRead, kWrite };
  Needs read_needs_ = Needs::kNothing;
};

}  // namespace hopgate::httpd
