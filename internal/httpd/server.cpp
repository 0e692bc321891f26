#include "httpd/server.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace hopgate::httpd {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kInitialBuffer = 4096;
constexpr size_t kMaxBuffer = kHeaderLimit + 64 * 1024;
// After the last response on a connection that still has unread request bytes, we stop sending
// and read (and drop) for at most this long before closing, so that the peer gets our response
// instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;

// The IMF-fixdate of now, formatted at most once per second per thread.
std::string_view HttpDate() {
  thread_local time_t cached = -1;
  thread_local char buf[40];
  thread_local size_t len = 0;
  const time_t now = time(nullptr);
  if (now != cached) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = now;
  }
  return {buf, len};
}

void AppendUint(std::string& out, uint64_t v) {
  char tmp[24];
  char* p = tmp + sizeof tmp;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<size_t>(tmp + sizeof tmp - p));
}

std::string EndpointText(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  std::string s;
  if (a.is_v6()) {
    s = "[" + a.to_string() + "]";
  } else {
    s = a.to_string();
  }
  s.push_back(':');
  AppendUint(s, ep.port());
  return s;
}

// The parts of a request the handler needs, as views into the connection's buffer. Beast calls
// the callbacks only once the whole header is buffered, so the views stay valid until the
// connection consumes those bytes, which it does only after answering.
class RequestParser : public http::basic_parser<true> {
 public:
  std::string_view method, target, xff, user_agent, referer;
  int version = 11;
  bool xff_seen = false, ua_seen = false, referer_seen = false, expect_continue = false;

 private:
  using sv = boost::beast::string_view;
  void on_request_impl(http::verb, sv method_str, sv t, int v, error_code&) override {
    method = method_str;
    target = t;
    version = v;
  }
  void on_response_impl(int, sv, int, error_code&) override {}
  void on_field_impl(http::field name, sv name_str, sv value, error_code&) override {
    switch (name) {
      case http::field::user_agent:
        if (!ua_seen) user_agent = value, ua_seen = true;
        return;
      case http::field::referer:
        if (!referer_seen) referer = value, referer_seen = true;
        return;
      case http::field::expect:
        if (boost::beast::iequals(value, "100-continue")) expect_continue = true;
        return;
      default:
        if (!xff_seen && boost::beast::iequals(name_str, "x-forwarded-for")) {
          xff = value;
          xff_seen = true;
        }
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(sv body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, sv body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

// Appends a complete HTTP/1 response.
void Serialize(std::string& out, int version, const Response& r, bool head, bool close) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendUint(out, static_cast<uint64_t>(r.status));
  out.push_back(' ');
  out.append(StatusText(r.status));
  out.append("\r\n");
  for (size_t i = 0; i < r.header_count(); ++i) {
    out.append(r.header_name(i));
    out.append(": ");
    out.append(r.header_value(i));
    out.append("\r\n");
  }
  out.append("Date: ");
  out.append(HttpDate());
  out.append("\r\nContent-Length: ");
  AppendUint(out, r.body.size());
  out.append("\r\n");
  if (close && version >= 11) out.append("Connection: close\r\n");
  if (!close && version == 10) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  if (!head) out.append(r.body);
}

}  // namespace

struct ConnBase {
  virtual ~ConnBase() = default;
  // Called on the connection's own thread when the server shuts down.
  virtual void OnShutdown() = 0;
  ConnBase* prev = nullptr;
  ConnBase* next = nullptr;
};

// One I/O thread. `conns` and `shutting_down` are touched only on the worker's own thread.
struct Worker {
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard{ioc.get_executor()};
  std::thread thread;
  ConnBase* conns = nullptr;
  bool shutting_down = false;

  void Add(ConnBase* c) {
    c->next = conns;
    if (conns) conns->prev = c;
    conns = c;
  }
  void Remove(ConnBase* c) {
    if (c->prev) c->prev->next = c->next; else conns = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
  }
};

}  // namespace hopgate::httpd

namespace hopgate::httpd {

class Listener {
 public:
  Listener(Worker& w) : worker(w), acceptor(w.ioc), retry(w.ioc) {}

  // Ends Serve with `r`; later calls have no effect.
  void Finish(base::Result<void> r) {
    std::lock_guard lock(mu);
    if (finished) return;
    finished = true;
    done.set_value(std::move(r));
  }

  Worker& worker;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::chrono::milliseconds backoff{0};
  std::string addr;
  std::mutex mu;
  bool finished = false;  // guarded by mu
  std::promise<base::Result<void>> done;
};

struct Server::Impl {
  Impl(Handler& h, int n) : handler(h) {
    if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
    for (auto& w : workers) {
      Worker* wp = w.get();
      w->thread = std::thread([wp] { wp->ioc.run(); });
    }
  }
  ~Impl() {
    for (auto& w : workers) {
      w->guard.reset();
      w->ioc.stop();
    }
    for (auto& w : workers) {
      if (w->thread.joinable()) w->thread.join();
    }
  }

  Worker& NextWorker() { return *workers[next.fetch_add(1, std::memory_order_relaxed) % workers.size()]; }
  void ConnOpened() { conns.fetch_add(1, std::memory_order_relaxed); }
  void ConnClosed() {
    if (conns.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }

  void Accept(const std::shared_ptr<Listener>& l);
  void StartConn(Worker& w, tcp::socket sock);

  Handler& handler;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<size_t> next{0};
  std::atomic<bool> shutting_down{false};
  std::atomic<int64_t> conns{0};
  std::mutex mu;  // guards listeners; pairs with cv for the connection count
  std::condition_variable cv;
  std::vector<std::weak_ptr<Listener>> listeners;
};

namespace {

template <class Stream>
class Http1Conn : public ConnBase, public std::enable_shared_from_this<Http1Conn<Stream>> {
 public:
  Http1Conn(Server::Impl& impl, Worker& w, Stream stream, std::string peer)
      : impl_(impl), worker_(w), stream_(std::move(stream)), peer_(std::move(peer)),
        buf_(new char[kInitialBuffer]), cap_(kInitialBuffer), linger_(w.ioc) {
    impl_.ConnOpened();
    worker_.Add(this);
    out_.reserve(1024);
  }
  ~Http1Conn() override {
    worker_.Remove(this);
    impl_.ConnClosed();
  }

  void Start() {
    if (worker_.shutting_down) return Close();
    DoRead();
  }

  void OnShutdown() override {
    shutdown_ = true;
    if (reading_ && !in_message_ && begin_ == end_ && !writing_) Close();
  }

 private:
  void DoRead() {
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
    stream_.async_read_some(net::buffer(buf_.get() + end_, cap_ - end_),
                            [self = this->shared_from_this()](error_code ec, size_t n) {
                              self->OnRead(ec, n);
                            });
  }

  void OnRead(error_code ec, size_t n) {
    reading_ = false;
    if (ec || closed_) return Close();
    end_ += n;
    Process();
  }

  void Process() {
    while (!close_after_ && begin_ < end_) {
      if (!parser_) {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(boost::none);
        answered_ = false;
      }
      error_code ec;
      const size_t n = parser_->put(net::const_buffer(buf_.get() + begin_, end_ - begin_), ec);
      in_message_ = true;
      if (ec == http::error::need_more) {
        begin_ += n;
        break;
      }
      if (ec) {
        WriteError(ec == http::error::header_limit ? 431 : 400);
        break;
      }
      if (parser_->is_header_done() && !answered_) {
        Answer();
        answered_ = true;
      }
      begin_ += n;
      if (parser_->is_done()) {
        parser_.reset();
        in_message_ = false;
      }
    }
    if (!out_.empty()) return DoWrite();
    if (close_after_) return FinishClose();
    if (end_ == cap_ && begin_ == 0 && cap_ >= kMaxBuffer) {
      // A header can never fit; the parser reports the limit before this, so this is a guard.
      WriteError(431);
      return DoWrite();
    }
    DoRead();
  }

  void Answer() {
    RequestParser& p = *parser_;
    Request req;
    req.method = p.method;
    req.target = p.target;
    req.version = p.version;
    req.x_forwarded_for = p.xff;
    req.user_agent = p.user_agent;
    req.referer = p.referer;
    req.peer = peer_;
    if (req.version != 10 && req.version != 11) return WriteError(505);
    if (!SplitTarget(req.method, req.target, req.path, req.query)) return WriteError(400);
    bool keep = p.keep_alive();
    // We answer before reading the body. A client that waits for "100 Continue" would then hold
    // back a body we are already counting on, so such a connection ends after this response.
    if (p.expect_continue && !(p.is_done())) keep = false;
    resp_.Reset();
    if (req.target == "*" && req.method == "OPTIONS") {
      resp_.status = 200;
    } else {
      impl_.handler.Serve(req, resp_);
    }
    const bool close = !keep || resp_.close || shutdown_;
    Serialize(out_, req.version, resp_, req.method == "HEAD", close);
    if (close) close_after_ = true;
  }

  // The HTTP layer's own refusals; the connection closes after them.
  void WriteError(int status) {
    out_.append("HTTP/1.1 ");
    AppendUint(out_, static_cast<uint64_t>(status));
    out_.push_back(' ');
    out_.append(StatusText(status));
    out_.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    AppendUint(out_, static_cast<uint64_t>(status));
    out_.push_back(' ');
    out_.append(StatusText(status));
    close_after_ = true;
  }

  void DoWrite() {
    writing_ = true;
    net::async_write(stream_, net::buffer(out_),
                     [self = this->shared_from_this()](error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(error_code ec) {
    writing_ = false;
    out_.clear();
    if (ec || closed_) return Close();
    if (close_after_) return FinishClose();
    if (shutdown_ && !in_message_ && begin_ == end_) return Close();
    Process();
  }

  // Closes after the last response: at once when nothing of the request is left unread,
  // else after a short linger that drains what the peer still sends.
  void FinishClose() {
    if (!in_message_ && begin_ == end_) return Close();
    error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    linger_.expires_after(kLingerTime);
    linger_.async_wait([self = this->shared_from_this()](error_code) { self->Close(); });
    Drain();
  }

  void Drain() {
    if (closed_) return;
    stream_.async_read_some(net::buffer(buf_.get(), cap_),
                            [self = this->shared_from_this()](error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    linger_.cancel();
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
  }

  Server::Impl& impl_;
  Worker& worker_;
  Stream stream_;
  const std::string peer_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t begin_ = 0, end_ = 0;  // unconsumed bytes are buf_[begin_, end_)
  std::optional<RequestParser> parser_;
  bool answered_ = false;
  bool in_message_ = false;  // a request is partly received or not yet fully consumed
  bool reading_ = false, writing_ = false, closed_ = false;
  bool close_after_ = false;
  bool shutdown_ = false;
  size_t drained_ = 0;
  std::string out_;
  Response resp_;
  net::steady_timer linger_;
};

bool TemporaryAcceptError(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec.value() == ENFILE || ec == net::error::connection_aborted ||
         ec == net::error::try_again || ec == net::error::interrupted;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

void Server::Impl::StartConn(Worker& w, tcp::socket sock) {
  error_code ec;
  const tcp::endpoint remote = sock.remote_endpoint(ec);
  if (ec) return;  // the peer is already gone
  sock.set_option(tcp::no_delay(true), ec);
  auto c = std::make_shared<Http1Conn<tcp::socket>>(*this, w, std::move(sock), EndpointText(remote));
  c->Start();
}

void Server::Impl::Accept(const std::shared_ptr<Listener>& l) {
  Worker& target = NextWorker();
  l->acceptor.async_accept(target.ioc, [this, l, &target](error_code ec, tcp::socket sock) {
    if (ec) {
      if (shutting_down.load() || !l->acceptor.is_open() || ec == net::error::operation_aborted) {
        l->Finish(std::unexpected(ServerClosedError()));
        return;
      }
      if (TemporaryAcceptError(ec)) {
        l->backoff = l->backoff.count() == 0 ? std::chrono::milliseconds(5)
                                             : std::min(l->backoff * 2, std::chrono::milliseconds(1000));
        Diag("http: Accept error: accept tcp " + l->addr + ": " + ec.message() + "; retrying in " +
             DurationText(l->backoff));
        l->retry.expires_after(l->backoff);
        l->retry.async_wait([this, l](error_code wec) {
          if (wec || shutting_down.load()) return l->Finish(std::unexpected(ServerClosedError()));
          Accept(l);
        });
        return;
      }
      l->Finish(std::unexpected(base::MakeError(base::Errc::kUnavailable,
                                                "accept tcp " + l->addr + ": " + ec.message())));
      return;
    }
    l->backoff = std::chrono::milliseconds(0);
    net::post(target.ioc, [this, &target, s = std::move(sock)]() mutable {
      StartConn(target, std::move(s));
    });
    Accept(l);
  });
}

Server::Server(Handler& handler, int threads) : impl_(std::make_unique<Impl>(handler, threads)) {}

Server::~Server() = default;

base::Error ServerClosedError() {
  return base::MakeError(base::Errc::kServerClosed, "http: Server closed");
}

base::Result<std::shared_ptr<Listener>> Server::Listen(std::string_view addr) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(base::MakeError(base::Errc::kUnavailable,
                                           "listen tcp " + std::string(addr) + ": " + why));
  };
  // Split host and port at the last ":"; a bracketed host loses its brackets.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(addr.substr(0, colon));
  const std::string port(addr.substr(colon + 1));
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  if (host.find(':') != std::string::npos && addr.front() != '[') return fail("too many colons in address");

  Worker& w = *impl_->workers[impl_->listeners.size() % impl_->workers.size()];
  auto l = std::make_shared<Listener>(w);
  error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // All interfaces: one dual-stack IPv6 socket when the system has IPv6, else IPv4.
    tcp::resolver r(w.ioc);
    auto res = r.resolve(tcp::v6(), "::", port.empty() ? "0" : port,
                         tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return fail("lookup port " + port + ": " + ec.message());
    for (const auto& e : res) candidates.push_back(e.endpoint());
    candidates.push_back(tcp::endpoint(tcp::v4(), candidates.empty() ? 0 : candidates[0].port()));
  } else {
    tcp::resolver r(w.ioc);
    auto res = r.resolve(host, port.empty() ? "0" : port, tcp::resolver::passive, ec);
    if (ec) return fail("lookup " + host + ": " + ec.message());
    for (const auto& e : res) {
      if (e.endpoint().address().is_v4()) candidates.push_back(e.endpoint());
    }
    for (const auto& e : res) {
      if (e.endpoint().address().is_v6()) candidates.push_back(e.endpoint());
    }
    if (candidates.empty()) return fail("lookup " + host + ": no suitable address");
  }
  std::string last_err;
  for (const tcp::endpoint& ep : candidates) {
    tcp::acceptor& a = l->acceptor;
    a.open(ep.protocol(), ec);
    if (ec) {
      last_err = "socket: " + ec.message();
      continue;
    }
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6()) a.set_option(net::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (ec) {
      last_err = "bind: " + ec.message();
      a.close();
      if (host.empty() && ec != net::error::address_in_use) continue;
      break;
    }
    a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      last_err = "listen: " + ec.message();
      a.close();
      break;
    }
    l->addr = EndpointText(a.local_endpoint());
    std::lock_guard lock(impl_->mu);
    impl_->listeners.push_back(l);
    return l;
  }
  return fail(last_err);
}

std::string ListenerAddr(const Listener& l) { return l.addr; }

base::Result<void> Server::Serve(const std::shared_ptr<Listener>& l, const TLSFiles* tls) {
  if (tls != nullptr) {
    return std::unexpected(base::MakeError("tls: not available in this build"));
  }
  std::future<base::Result<void>> done = l->done.get_future();
  if (impl_->shutting_down.load()) return std::unexpected(ServerClosedError());
  net::post(l->worker.ioc, [this, l] { impl_->Accept(l); });
  return done.get();
}

base::Result<void> Server::Shutdown(const base::Stop& stop) {
  impl_->shutting_down.store(true);
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& w : impl_->listeners) {
      if (auto l = w.lock()) ls.push_back(std::move(l));
    }
  }
  for (auto& l : ls) {
    net::post(l->worker.ioc, [l] {
      error_code ignored;
      l->acceptor.close(ignored);
      l->retry.cancel();
      l->Finish(std::unexpected(ServerClosedError()));
    });
  }
  for (auto& w : impl_->workers) {
    Worker* wp = w.get();
    net::post(wp->ioc, [wp] {
      wp->shutting_down = true;
      for (ConnBase* c = wp->conns; c != nullptr;) {
        ConnBase* next = c->next;
        c->OnShutdown();
        c = next;
      }
    });
  }
  // Wait for the connection count to reach zero, or for the stop signal.
  for (;;) {
    {
      std::unique_lock lock(impl_->mu);
      if (impl_->cv.wait_for(lock, std::chrono::milliseconds(10),
                             [&] { return impl_->conns.load() == 0; })) {
        return {};
      }
    }
    if (stop.Done()) return std::unexpected(stop.ErrOrCancelled());
  }
}

void Diag(std::string_view msg) {
  const time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[32];
  const size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + msg.size() + 1);
  line.append(prefix, n);
  line.append(msg);
  line.push_back('\n');
  // One write; the logger's lock is not taken for these plain lines.
  (void)!::write(2, line.data(), line.size());
}

}  // namespace hopgate::httpd
