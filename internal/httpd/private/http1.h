#pragma once
// httpd (private): the HTTP/1.x session, templated on the stream so that plain TCP (Asio's or the
// ring's socket) and TLS connections share it.
#ifndef HOPGATE_HTTPD_PRIVATE
#error "a private header of httpd: other modules include its public headers (httpd/*.h)"
#endif
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "conn.h"
#include "dispatch.h"

namespace hopgate::httpd::h1 {

namespace http = boost::beast::http;

inline constexpr size_t kInitialBuffer = 4096;
// The read buffer holds a whole request head and room beyond it for the start of a body.
inline constexpr size_t kBufferBeyondHead = 64 * 1024;

// The parts of a request the handler needs, as views into the connection's buffer. Beast calls
// the callbacks only once the whole header is buffered, so the views stay valid until the
// connection consumes those bytes, which it does only after answering.
class RequestParser : public http::basic_parser<true> {
 public:
  // extra_name: ServerCore::extra_header, which outlives the parser.
  explicit RequestParser(std::string_view extra_name) : extra_name_(extra_name) {}
  std::string_view method, target;
  // The carried fields' values (CarriedFields slots) and which were seen.
  std::array<std::string_view, CarriedFields::kCount> carried;
  CarriedFields carried_seen;
  // The bytes handed to put(). A value folded over several lines (obs-fold) comes from Beast's
  // own scratch space, gone once put() returns, so such a value is copied into the parser.
  const char* in_begin = nullptr;
  const char* in_end = nullptr;
  int version = 11;
  bool expect_continue = false;
  // Set with the error that ends parsing when the request's framing is one we refuse with a
  // status other than 400: 501 for a transfer coding we do not implement.
  int refusal = 0;
  // Body bytes received so far (chunk framing aside).
  uint64_t body_bytes = 0;

 private:
  using sv = boost::beast::string_view;
  void on_request_impl(http::verb, sv method_str, sv t, int v, error_code&) override {
    method = method_str;
    target = t;
    version = v;
  }
  void on_response_impl(int, sv, int, error_code&) override {}
  void on_field_impl(http::field name, sv name_str, sv value, error_code& ec) override {
    if (CarriedFields::IsExtra(name_str, extra_name_)) claim(CarriedFields::kExtra, value);
    int slot = -1;
    switch (name) {
      case http::field::user_agent:
        slot = CarriedFields::kUserAgent;
        break;
      case http::field::referer:
        slot = CarriedFields::kReferer;
        break;
      case http::field::expect:
        if (boost::beast::iequals(value, "100-continue")) expect_continue = true;
        return;
      case http::field::transfer_encoding:
        if (folded(name_str, value)) {
          ec = http::error::bad_transfer_encoding;
          return;
        }
        // Several fields form one list, in order.
        if (te_seen_) te_.append(",");
        te_.append(value.data(), value.size());
        te_seen_ = true;
        return;
      case http::field::content_length:
        if (folded(name_str, value)) {
          ec = http::error::bad_content_length;
          return;
        }
        cl_seen_ = true;
        return;
      default:
        slot = CarriedFields::SlotOf(name_str);
    }
    claim(slot, value);
  }
  void claim(int slot, sv value) {
    if (carried_seen.Claim(slot)) {
      const auto i = static_cast<size_t>(slot);
      carried[i] = keep(value, carried_copies_[i]);
    }
  }
  // The framing checks that Beast leaves to us. A front end and this server must agree on where a
  // request ends, or the bytes of one request are taken for the next (request smuggling): Beast
  // frames by Content-Length when a Transfer-Encoding does not end in "chunked", so anything but
  // exactly "chunked" is refused here, as is any Transfer-Encoding beside a Content-Length or on
  // HTTP/1.0, whose framing it cannot carry. Lengths that do not fit in 63 bits are refused too.
  void on_header_impl(error_code& ec) override {
    if (cl_seen_ && content_length() && *content_length() > kMaxLength) {
      ec = http::error::bad_content_length;
      return;
    }
    if (!te_seen_) return;
    ec = http::error::bad_transfer_encoding;
    if (cl_seen_ || version < 11) return;  // 400
    refusal = TransferCodingRefusal(te_);
    if (refusal == 0) ec = {};
  }
  void on_chunk_header_impl(std::uint64_t size, sv, error_code& ec) override {
    if (size > kMaxLength) ec = http::error::bad_chunk;
  }
  // 0 for exactly "chunked" (letter case and surrounding white space aside, empty list elements
  // ignored), 501 for a well-formed list of other codings, 400 for a malformed one.
  static int TransferCodingRefusal(std::string_view te) {
    auto is_tchar = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    auto is_token = [&](std::string_view v) {
      if (v.empty()) return false;
      for (char c : v) {
        if (!is_tchar(c)) return false;
      }
      return true;
    };
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    };
    int codings = 0;
    bool only_chunked = true;
    while (true) {
      const size_t comma = te.find(',');
      const std::string_view element = trim(te.substr(0, comma));
      if (!element.empty()) {
        // A coding is a token, each parameter after a ";" token=token or token="quoted".
        size_t from = 0;
        for (bool first = true;; first = false) {
          const size_t semi = element.find(';', from);
          std::string_view part = trim(element.substr(from, semi - from));
          if (!first) {
            const size_t eq = part.find('=');
            if (eq == std::string_view::npos) return 400;
            std::string_view value = part.substr(eq + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = "q";
            if (!is_token(value)) return 400;
            part = part.substr(0, eq);
          }
          if (!is_token(part)) return 400;
          if (semi == std::string_view::npos) break;
          from = semi + 1;
        }
        ++codings;
        if (!boost::beast::iequals(element, "chunked")) only_chunked = false;
      }
      if (comma == std::string_view::npos) break;
      te.remove_prefix(comma + 1);
    }
    if (codings == 0) return 400;
    return codings == 1 && only_chunked ? 0 : 501;
  }
  // Whether the value of the field named `name` was folded over several lines (obs-fold). Beast
  // unfolds such a value into a scratch copy, or, when the first line is empty, hands out a view
  // past the line break. A front end that forwards folded lines may read a framing field
  // differently, so folded framing fields are refused (400), as nginx refuses them; other fields
  // are unfolded.
  bool folded(sv name, sv value) const {
    if (!inside(value)) return true;
    const char* from = name.data() + name.size();
    return std::memchr(from, '\n', static_cast<size_t>(value.data() - from)) != nullptr;
  }
  bool inside(sv value) const {
    const auto at = reinterpret_cast<std::uintptr_t>(value.data());
    return at >= reinterpret_cast<std::uintptr_t>(in_begin) &&
           at + value.size() <= reinterpret_cast<std::uintptr_t>(in_end);
  }
  static constexpr std::uint64_t kMaxLength = INT64_MAX;
  std::string te_;
  bool te_seen_ = false, cl_seen_ = false;
  std::string_view keep(sv value, std::string& copy) const {
    if (inside(value)) return value;
    copy.assign(value.data(), value.size());
    return copy;
  }
  std::array<std::string, CarriedFields::kCount> carried_copies_;
  const std::string_view extra_name_;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(sv body, error_code&) override {
    body_bytes += body.size();
    return body.size();
  }
  size_t on_chunk_body_impl(std::uint64_t, sv body, error_code&) override {
    body_bytes += body.size();
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

// Writes all of `b`: Asio's composed write for Asio streams, the ring's own for ring sockets.
template <class Stream, class H>
void WriteAll(Stream& s, net::const_buffer b, H&& h) {
  net::async_write(s, b, std::forward<H>(h));
}
template <class H>
void WriteAll(UringSocket& s, net::const_buffer b, H&& h) {
  s.AsyncWriteAll(b, std::forward<H>(h));
}

template <class Stream>
class Http1Conn : public ConnBase, public std::enable_shared_from_this<Http1Conn<Stream>> {
 public:
  Http1Conn(ServerCore& core, Worker& w, Stream stream, std::string peer)
      : ConnBase(w), core_(core), stream_(std::move(stream)), peer_(std::move(peer)),
        buf_(kIdleWait ? nullptr : new char[kInitialBuffer]), cap_(kIdleWait ? 0 : kInitialBuffer),
        max_buffer_(core.limits.header_block + kBufferBeyondHead), linger_(w.ioc) {}

  void Start() {
    if (home.shutting_down) return close();
    doRead();
  }

  // Past its time limit a connection that waits for its client ends: one whose request head is
  // not complete Limits::request_head after its first byte, one whose request body has not moved
  // for Limits::request_body, one that has waited for a next request for Limits::idle, and,
  // during a shutdown, one still receiving a request Limits::shutdown_grace after it began. One
  // whose client has not taken a response for Limits::send is closed at once.
  void OnSweep(std::chrono::steady_clock::time_point now) override {
    if (phase_ == Phase::kReading) {
      if (now >= deadline_ || (shutdown_ && !idle() && now - shutdown_at_ >= core_.limits.shutdown_grace)) {
        finishClose();
      }
    } else if (phase_ == Phase::kWriting && now - write_since_ >= core_.limits.send) {
      close();
    }
  }

  void OnShutdown() override {
    if (!shutdown_) shutdown_at_ = std::chrono::steady_clock::now();
    shutdown_ = true;
    if (phase_ != Phase::kReading || !idle()) return;
    // Idle: between requests, or new for long enough that its first request is not coming.
    if (answered_any_ || shutdown_at_ - created_ >= core_.limits.new_connection_grace) finishClose();
  }

 private:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  // The stream can wait for its peer without a read buffer (async_wait_readable, then
  // read_some_now): a connection between requests holds none.
  static constexpr bool kIdleWait = kTls || std::is_same_v<Stream, UringSocket>;
  static_assert(kInitialBuffer >= Ring::kPooledSize, "a pooled receive fits the first buffer");

  // What the connection waits for. Each phase is entered in one place: kReading in doRead,
  // kWriting in doWrite, kLingering in finishClose (our side has ended; reading and dropping
  // what the peer still sends), kClosed in close. kClosed is final: an operation that completes
  // after it only ends there. A read is in flight in kReading, and in kLingering; a write only in
  // kWriting, and in kLingering while close_notify goes out.
  enum class Phase { kReading, kWriting, kLingering, kClosed };

  // Nothing of a request is received but unanswered or unconsumed.
  bool idle() const { return !in_message_ && begin_ == end_; }

  // The TCP socket under the stream.
  auto& raw() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void doRead() {
    if (phase_ == Phase::kClosed) return;
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (end_ == cap_) {
      if (begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else if (cap_ < max_buffer_) {
        const size_t ncap = std::min(cap_ * 2, max_buffer_);
        std::unique_ptr<char[]> nb(new char[ncap]);
        std::memcpy(nb.get(), buf_.get(), end_);
        buf_ = std::move(nb);
        cap_ = ncap;
      }
    }
    phase_ = Phase::kReading;
    if (head_start_) {
      deadline_ = *head_start_ + core_.limits.request_head;
    } else {
      // The body of an answered request, or a next request.
      deadline_ = std::chrono::steady_clock::now() + (in_message_ ? core_.limits.request_body : core_.limits.idle);
    }
    reading_ = true;
    if constexpr (kIdleWait) {
      // Between requests a connection waits without a read buffer (a TLS session's own record
      // buffers are released as well) or an output buffer: an idle connection holds none.
      if (!in_message_ && begin_ == end_) {
        buf_.reset();
        cap_ = 0;
        std::string().swap(out_);
        stream_.async_wait_readable([self = this->shared_from_this()](error_code ec) { self->onReadable(ec); });
        return;
      }
    }
    stream_.async_read_some(net::buffer(buf_.get() + end_, cap_ - end_),
                            [self = this->shared_from_this()](error_code ec, size_t n) {
                              self->onRead(ec, n);
                            });
  }

  // The wait of an idle connection ended: a buffer again, and what the stream has.
  void onReadable(error_code ec) {
    if (ec || phase_ != Phase::kReading) return onRead(ec, 0);
    ensureBuffer();
    const size_t n = stream_.read_some_now(buf_.get(), cap_, ec);
    if (n == 0 && !ec) {  // no whole record yet
      reading_ = false;
      return doRead();
    }
    onRead(ec, n);
  }

  void ensureBuffer() {
    if (buf_) return;
    buf_.reset(new char[kInitialBuffer]);
    cap_ = kInitialBuffer;
  }

  void onRead(error_code ec, size_t n) {
    reading_ = false;
    if (phase_ == Phase::kLingering) {
      // The read in flight when the connection began to end drains like the ones after it. Under
      // TLS it ends with end-of-stream at the first record after our close_notify, whatever the
      // peer sent, so the drain goes on on the TCP socket.
      if constexpr (kTls) {
        drained_ += n;
        return drain();
      } else {
        return onDrained(ec, n);
      }
    }
    if (ec || phase_ == Phase::kClosed) return close();
    end_ += n;
    starved_ = false;
    process();
  }

  // Where the head that starts at `avail` ends (the offset of its "\r\n\r\n"), searching from
  // `from`; npos while it is not complete. A line ended by a bare LF sets `bare_lf`: such a head
  // is refused (400) instead of waiting for an end that never comes.
  static size_t headEnd(std::string_view avail, size_t from, bool& bare_lf) {
    for (size_t lf = avail.find('\n', from); lf != std::string_view::npos; lf = avail.find('\n', lf + 1)) {
      if (lf == 0 || avail[lf - 1] != '\r') {
        bare_lf = true;
        return std::string_view::npos;
      }
      if (lf >= 3 && avail[lf - 2] == '\n') return lf - 3;
    }
    return std::string_view::npos;
  }

  void process() {
    const size_t header_limit = core_.limits.header_block;
    // Room for an answer once there is a request to answer: a connection that never sends one
    // holds no output buffer.
    if (out_.capacity() < kFirstOutput) out_.reserve(kFirstOutput);
    // After need_more Beast must next see more bytes than before (it asserts so in the chunk
    // parser), so a parser that is starved waits for a read even when a write completes first.
    // Pipelined requests are answered a batch at a time: what a client that does not read can
    // make the connection hold is one batch, not an answer to everything it sent.
    while (!last_answer_ && begin_ < end_ && !starved_ && out_.size() < kOutputBatch) {
      if (!parser_) {
        // One empty line before a request line is ignored, as clients that end a body with an
        // extra CRLF expect (only one, so a stream of them is still refused).
        if (!blank_skipped_ && buf_[begin_] == '\r') {
          if (end_ - begin_ < 2) break;
          if (buf_[begin_ + 1] == '\n') {
            begin_ += 2;
            scanned_ = 0;
            blank_skipped_ = true;
            continue;
          }
        }
        // Beast reports the start line and each field as soon as it has parsed them, which can
        // be several reads apart, while the handler gets views into our buffer, which moves when
        // it grows. So a header is handed to the parser only once it is complete: then every
        // view stays valid until the request has been answered.
        const std::string_view avail(buf_.get() + begin_, end_ - begin_);
        bool bare_lf = false;
        const size_t eoh = headEnd(avail, scanned_ > 3 ? scanned_ - 3 : 0, bare_lf);
        if (bare_lf) {
          writeError(400);
          break;
        }
        if (eoh == std::string_view::npos) {
          scanned_ = avail.size();
          in_message_ = true;
          if (!head_start_) head_start_ = std::chrono::steady_clock::now();
          if (avail.size() > header_limit) writeError(431);
          break;
        }
        scanned_ = 0;
        head_start_.reset();
        parser_.emplace(core_.extra_header);
        parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(header_limit, UINT32_MAX)));
        parser_->body_limit(boost::none);
        answered_ = false;
      }
      error_code ec;
      parser_->in_begin = buf_.get() + begin_;
      parser_->in_end = buf_.get() + end_;
      const size_t n = parser_->put(net::const_buffer(buf_.get() + begin_, end_ - begin_), ec);
      in_message_ = true;
      if (ec == http::error::need_more) {
        begin_ += n;
        starved_ = true;
        break;
      }
      if (ec) {
        // Once this request has been answered, a refusal would be taken by the client for the
        // answer to its next request; the connection only ends.
        if (answered_) {
          last_answer_ = true;
          break;
        }
        writeError(parser_->refusal != 0 ? parser_->refusal
                                         : ec == http::error::header_limit ? 431 : 400);
        break;
      }
      if (parser_->is_header_done() && !answered_) {
        answer();
        answered_ = true;
        answered_any_ = true;
      }
      begin_ += n;
      if (parser_->is_done()) {
        parser_.reset();
        in_message_ = false;
        blank_skipped_ = false;
      } else if (parser_->body_bytes > core_.limits.request_body_bytes) {
        last_answer_ = true;  // the rest of the body is not read; the connection ends
      }
    }
    if (!out_.empty()) return doWrite();
    if (last_answer_) return finishClose();
    if (end_ == cap_ && begin_ == 0 && cap_ >= max_buffer_) {
      // Beast needs a chunk-size line or a trailer section whole in the buffer, and this one can
      // never fit. The request was answered when its head was in: a second answer would be taken
      // for the next request's, so the connection only ends. (An unanswered head beyond the
      // buffer is refused above, as soon as it passes the limit.)
      last_answer_ = true;
      return finishClose();
    }
    doRead();
  }

  void answer() {
    RequestParser& p = *parser_;
    Request req;
    req.method = p.method;
    req.target = p.target;
    req.version = p.version;
    p.carried_seen.Fill(req, p.carried);
    req.peer = peer_;
    if (req.version != 10 && req.version != 11) return writeError(505);
    if (Dispatch(core_.handler, req, resp_, &home.counts) == Dispatched::kRefused) return writeRefusal();
    // A response head beyond the limit is not sent (HTTP/2 resets such a stream): the connection
    // ends without it.
    size_t head = 0;
    for (size_t i = 0; i < resp_.header_count(); ++i) head += resp_.header_name(i).size() + resp_.header_value(i).size();
    if (head > core_.limits.response_head) {
      last_answer_ = true;
      return;
    }
    bool keep = p.keep_alive();
    // We answer before reading the body. A client that waits for "100 Continue" would then hold
    // back a body we are already counting on, so such a connection ends after this response; so
    // does one whose body is announced beyond the limit, which is not read.
    if (p.expect_continue && !(p.is_done())) keep = false;
    if (p.content_length() && *p.content_length() > core_.limits.request_body_bytes) keep = false;
    const bool close = !keep || resp_.close || shutdown_;
    SerializeHttp1(out_, req.version, resp_, req.method == "HEAD", close);
    if (close) last_answer_ = true;
  }

  // The HTTP layer's own refusals; the connection closes after them. Sent as HTTP/1.1, and counted so.
  void writeError(int status) {
    Refuse(status, resp_, &home.counts);
    writeRefusal();
  }
  void writeRefusal() {
    SerializeHttp1Refusal(out_, resp_);
    last_answer_ = true;
  }

  void doWrite() {
    if (!nodelay_ && !last_answer_) {
      // Set once the connection outlives a response: a lone response is one segment, which Nagle
      // never holds back, so one-request connections save the system call.
      nodelay_ = true;
      error_code ignored;
      stream_.lowest_layer().set_option(tcp::no_delay(true), ignored);
    }
    phase_ = Phase::kWriting;
    write_since_ = std::chrono::steady_clock::now();
    WriteAll(stream_, net::buffer(out_),
             [self = this->shared_from_this()](error_code ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(error_code ec) {
    out_.clear();
    // A response far beyond the usual (a long target) does not keep its buffer for the
    // connection's life.
    if (out_.capacity() > kKeptOutput) std::string().swap(out_);
    if (ec || phase_ == Phase::kClosed) return close();
    if (last_answer_ || (shutdown_ && idle())) return finishClose();
    process();
  }

  // Ends the connection from our side once nothing more is to be sent. A plain connection with
  // nothing of a request left unread closes at once. Otherwise our side ends first (close_notify
  // on TLS, then the TCP FIN), and what the peer still sends is read and dropped for a short while:
  // closing with its bytes unread would reset the connection and could destroy the answer before
  // the client reads it.
  void finishClose() {
    if (phase_ >= Phase::kLingering) return;
    if (!kTls && idle()) return close();
    const bool reading = reading_;  // that read drains once it completes
    phase_ = Phase::kLingering;
    linger_.expires_after(core_.limits.linger);
    linger_.async_wait([self = this->shared_from_this()](error_code) { self->close(); });
    if constexpr (kTls) {
      stream_.async_close_notify([self = this->shared_from_this(), reading](error_code) {
        self->endSending();
        if (!reading) self->drain();
      });
    } else {
      endSending();
      if (!reading) drain();
    }
  }

  void endSending() {
    error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Reads and drops from the TCP socket (under TLS too: our side of the session has ended).
  void drain() {
    if (phase_ == Phase::kClosed) return;
    ensureBuffer();
    raw().async_read_some(net::buffer(buf_.get(), cap_), [self = this->shared_from_this()](error_code ec, size_t n) {
      self->onDrained(ec, n);
    });
  }

  void onDrained(error_code ec, size_t n) {
    drained_ += n;
    if (ec || drained_ > core_.limits.linger_bytes) return close();
    drain();
  }

  void close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    error_code ignored;
    linger_.cancel();
    // close(2) alone ends the connection: the descriptor is never shared, so a shutdown(2) first
    // would only cost a system call per connection.
    stream_.lowest_layer().close(ignored);
  }

  // Answers to pipelined requests written at once, at most (one answer may exceed it).
  static constexpr size_t kOutputBatch = 64 * 1024;
  // The output buffer made for a connection's first answer: a redirect's head and body fit.
  static constexpr size_t kFirstOutput = 1024;
  // An output buffer larger than this after a write is given back.
  static constexpr size_t kKeptOutput = 16 * 1024;

  ServerCore& core_;
  Stream stream_;
  const std::string peer_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  const size_t max_buffer_;
  size_t begin_ = 0, end_ = 0;  // unconsumed bytes are buf_[begin_, end_)
  Phase phase_ = Phase::kReading;
  // While reading: when the wait for the client ends the connection.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  // While writing: when the write began.
  std::chrono::steady_clock::time_point write_since_;
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();

  // The request being received.
  std::optional<RequestParser> parser_;
  size_t scanned_ = 0;  // bytes after begin_ already searched for the end of a header
  // When its head began, while the head is not complete.
  std::optional<std::chrono::steady_clock::time_point> head_start_;
  bool in_message_ = false;     // it is partly received or not yet fully consumed
  bool answered_ = false;       // its answer is written or queued
  bool blank_skipped_ = false;  // the empty line allowed before its request line was seen
  bool starved_ = false;        // the parser asked for more bytes and none have been read since

  // Facts about the connection as a whole.
  bool answered_any_ = false;  // some request has been answered
  bool last_answer_ = false;   // the answer queued is the last: the connection ends after it
  bool shutdown_ = false;      // the server is shutting down, since shutdown_at_
  std::chrono::steady_clock::time_point shutdown_at_;
  // TCP_NODELAY is set; a TLS socket has it from the start.
  bool nodelay_ = !std::is_same_v<Stream, tcp::socket> && !std::is_same_v<Stream, UringSocket>;

  bool reading_ = false;  // a read of the session is in flight
  size_t drained_ = 0;    // bytes dropped while lingering
  std::string out_;
  Response resp_;
  net::steady_timer linger_;
};

}  // namespace hopgate::httpd::h1
