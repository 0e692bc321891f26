#pragma once
// httpd (private): the HTTP/1.x session, templated on the stream so that plain TCP (Asio's or the
// ring's socket) and TLS connections share it.
#ifndef HOPGATE_HTTPD_PRIVATE
#error "a private header of httpd: other modules include its public headers (httpd/*.h)"
#endif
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
#include "httpd/dispatch.h"

namespace hopgate::httpd::h1 {

namespace http = boost::beast::http;

inline constexpr size_t kInitialBuffer = 4096;
inline constexpr size_t kMaxBuffer = kHeaderLimit + 64 * 1024;
using httpd::kLingerBytes;
using httpd::kLingerTime;
// A connection that has not sent its first request counts as idle at shutdown only after this.
inline constexpr auto kNewConnGrace = std::chrono::seconds(5);

// The parts of a request the handler needs, as views into the connection's buffer. Beast calls
// the callbacks only once the whole header is buffered, so the views stay valid until the
// connection consumes those bytes, which it does only after answering.
class RequestParser : public http::basic_parser<true> {
 public:
  // extra_name: ServerCore::extra_header, which outlives the parser.
  explicit RequestParser(std::string_view extra_name) : extra_name_(extra_name) {}
  std::string_view method, target, xff, user_agent, referer, extra;
  // The bytes handed to put(). A value folded over several lines (obs-fold) comes from Beast's
  // own scratch space, gone once put() returns, so such a value is copied into the parser.
  const char* in_begin = nullptr;
  const char* in_end = nullptr;
  int version = 11;
  bool xff_seen = false, ua_seen = false, referer_seen = false, extra_seen = false, expect_continue = false;
  // Set with the error that ends parsing when the request's framing is one we refuse with a
  // status other than 400: 501 for a transfer coding we do not implement.
  int refusal = 0;

 private:
  using sv = boost::beast::string_view;
  void on_request_impl(http::verb, sv method_str, sv t, int v, error_code&) override {
    method = method_str;
    target = t;
    version = v;
  }
  void on_response_impl(int, sv, int, error_code&) override {}
  void on_field_impl(http::field name, sv name_str, sv value, error_code&) override {
    // Compared first, so that the extra header may be any header, one of those below included.
    if (!extra_name_.empty() && !extra_seen && boost::beast::iequals(name_str, extra_name_)) {
      extra = keep(value, extra_copy_);
      extra_seen = true;
    }
    switch (name) {
      case http::field::user_agent:
        if (!ua_seen) user_agent = keep(value, ua_copy_), ua_seen = true;
        return;
      case http::field::referer:
        if (!referer_seen) referer = keep(value, referer_copy_), referer_seen = true;
        return;
      case http::field::expect:
        if (boost::beast::iequals(value, "100-continue")) expect_continue = true;
        return;
      case http::field::transfer_encoding:
        // Several fields form one list, in order.
        if (te_seen_) te_.append(",");
        te_.append(value.data(), value.size());
        te_seen_ = true;
        return;
      case http::field::content_length:
        cl_seen_ = true;
        return;
      default:
        if (!xff_seen && boost::beast::iequals(name_str, "x-forwarded-for")) {
          xff = keep(value, xff_copy_);
          xff_seen = true;
        }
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
  static constexpr std::uint64_t kMaxLength = INT64_MAX;
  std::string te_;
  bool te_seen_ = false, cl_seen_ = false;
  std::string_view keep(sv value, std::string& copy) const {
    const auto at = reinterpret_cast<std::uintptr_t>(value.data());
    if (at >= reinterpret_cast<std::uintptr_t>(in_begin) &&
        at + value.size() <= reinterpret_cast<std::uintptr_t>(in_end)) {
      return value;
    }
    copy.assign(value.data(), value.size());
    return copy;
  }
  std::string xff_copy_, ua_copy_, referer_copy_, extra_copy_;
  const std::string_view extra_name_;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(sv body, error_code&) override { return body.size(); }
  size_t on_chunk_body_impl(std::uint64_t, sv body, error_code&) override {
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
        buf_(new char[kInitialBuffer]), cap_(kInitialBuffer), linger_(w.ioc) {
    out_.reserve(1024);
  }

  void Start() {
    if (home.shutting_down) return close();
    doRead();
  }

  // Past its time limit a connection that waits for its client is closed without an answer: one
  // whose request head is not complete kRequestHeadTimeout after its first byte, or one that has
  // waited for a byte (of a next request or of a body) for the idle time.
  void OnSweep(std::chrono::steady_clock::time_point now) override {
    if (reading_ && !closed_ && now >= deadline_) close();
  }

  void OnShutdown() override {
    shutdown_ = true;
    if (!reading_ || in_message_ || begin_ != end_ || writing_) return;
    // Idle: between requests, or new for long enough that its first request is not coming.
    if (answered_any_ || std::chrono::steady_clock::now() - created_ >= kNewConnGrace) close();
  }

 private:
  void doRead() {
    if (closed_) return;
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (end_ == cap_) {
      if (begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else if (cap_ < kMaxBuffer) {
        const size_t ncap = std::min(cap_ * 2, kMaxBuffer);
        std::unique_ptr<char[]> nb(new char[ncap]);
        std::memcpy(nb.get(), buf_.get(), end_);
        buf_ = std::move(nb);
        cap_ = ncap;
      }
    }
    reading_ = true;
    deadline_ = head_started_ ? head_start_ + core_.head_timeout
                              : std::chrono::steady_clock::now() + core_.idle_timeout;
    stream_.async_read_some(net::buffer(buf_.get() + end_, cap_ - end_),
                            [self = this->shared_from_this()](error_code ec, size_t n) {
                              self->onRead(ec, n);
                            });
  }

  void onRead(error_code ec, size_t n) {
    reading_ = false;
    if (ec || closed_) return close();
    end_ += n;
    starved_ = false;
    process();
  }

  void process() {
    // After need_more Beast must next see more bytes than before (it asserts so in the chunk
    // parser), so a parser that is starved waits for a read even when a write completes first.
    while (!close_after_ && begin_ < end_ && !starved_) {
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
        const size_t eoh = avail.find("\r\n\r\n", scanned_ > 3 ? scanned_ - 3 : 0);
        if (eoh == std::string_view::npos) {
          scanned_ = avail.size();
          in_message_ = true;
          if (!head_started_) {
            head_started_ = true;
            head_start_ = std::chrono::steady_clock::now();
          }
          if (avail.size() > kHeaderLimit) writeError(431);
          break;
        }
        scanned_ = 0;
        head_started_ = false;
        parser_.emplace(core_.extra_header);
        parser_->header_limit(kHeaderLimit);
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
          close_after_ = true;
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
      }
    }
    if (!out_.empty()) return doWrite();
    if (close_after_) return finishClose();
    if (end_ == cap_ && begin_ == 0 && cap_ >= kMaxBuffer) {
      // A header can never fit; the parser reports the limit before this, so this is a guard.
      writeError(431);
      return doWrite();
    }
    doRead();
  }

  void answer() {
    RequestParser& p = *parser_;
    Request req;
    req.method = p.method;
    req.target = p.target;
    req.version = p.version;
    req.x_forwarded_for = p.xff;
    req.user_agent = p.user_agent;
    req.referer = p.referer;
    req.extra_header = p.extra;
    req.peer = peer_;
    if (req.version != 10 && req.version != 11) return writeError(505);
    if (Dispatch(core_.handler, req, resp_, &home.counts) == Dispatched::kRefused) return writeRefusal();
    bool keep = p.keep_alive();
    // We answer before reading the body. A client that waits for "100 Continue" would then hold
    // back a body we are already counting on, so such a connection ends after this response.
    if (p.expect_continue && !(p.is_done())) keep = false;
    const bool close = !keep || resp_.close || shutdown_;
    SerializeHttp1(out_, req.version, resp_, req.method == "HEAD", close);
    if (close) close_after_ = true;
  }

  // The HTTP layer's own refusals; the connection closes after them. Sent as HTTP/1.1, and counted so.
  void writeError(int status) {
    Refuse(status, resp_, &home.counts);
    writeRefusal();
  }
  void writeRefusal() {
    SerializeHttp1Refusal(out_, resp_);
    close_after_ = true;
  }

  void doWrite() {
    if (!nodelay_ && !close_after_) {
      // Set once the connection outlives a response: a lone response is one segment, which Nagle
      // never holds back, so one-request connections save the system call.
      nodelay_ = true;
      error_code ignored;
      stream_.lowest_layer().set_option(tcp::no_delay(true), ignored);
    }
    writing_ = true;
    WriteAll(stream_, net::buffer(out_),
             [self = this->shared_from_this()](error_code ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(error_code ec) {
    writing_ = false;
    out_.clear();
    if (ec || closed_) return close();
    if (close_after_) return finishClose();
    if (shutdown_ && !in_message_ && begin_ == end_) return close();
    process();
  }

  // Closes after the last response: at once when nothing of the request is left unread,
  // else after a short linger that drains what the peer still sends.
  void finishClose() {
    if (!in_message_ && begin_ == end_) return close();
    error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    linger_.expires_after(kLingerTime);
    linger_.async_wait([self = this->shared_from_this()](error_code) { self->close(); });
    drain();
  }

  void drain() {
    if (closed_) return;
    stream_.async_read_some(net::buffer(buf_.get(), cap_),
                            [self = this->shared_from_this()](error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    linger_.cancel();
    // close(2) alone ends the connection: the descriptor is never shared, so a shutdown(2) first
    // would only cost a system call per connection.
    stream_.lowest_layer().close(ignored);
  }

  ServerCore& core_;
  Stream stream_;
  const std::string peer_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t begin_ = 0, end_ = 0;  // unconsumed bytes are buf_[begin_, end_)
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  bool answered_any_ = false;
  size_t scanned_ = 0;  // bytes after begin_ already searched for the end of a header
  std::optional<RequestParser> parser_;
  bool answered_ = false;
  bool blank_skipped_ = false;  // the empty line allowed before this request's line was seen
  // A request head has begun (at head_start_) but is not complete yet.
  bool head_started_ = false;
  std::chrono::steady_clock::time_point head_start_;
  // While reading: when the wait for the client ends the connection.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool starved_ = false;  // the parser asked for more bytes and none have been read since
  bool in_message_ = false;  // a request is partly received or not yet fully consumed
  bool reading_ = false, writing_ = false, closed_ = false;
  bool close_after_ = false;
  bool shutdown_ = false;
  size_t drained_ = 0;
  // A TLS socket has it from the start.
  bool nodelay_ = !std::is_same_v<Stream, tcp::socket> && !std::is_same_v<Stream, UringSocket>;
  std::string out_;
  Response resp_;
  net::steady_timer linger_;
};

}  // namespace hopgate::httpd::h1
