#pragma once
// httpd (private): what the listener, the TLS front and the HTTP/1 and HTTP/2 sessions share.
// Included only by httpd's own .cpp files; it brings in Asio and OpenSSL, which the public headers
// keep out of the rest of the program.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "httpd/server.h"
#include "httpd/uring.h"

namespace hopgate::httpd {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using TlsStream = ssl::stream<tcp::socket>;

// Request header blocks (HTTP/1) and header lists (HTTP/2) beyond this are answered with 431.
inline constexpr size_t kHeaderLimit = 1 << 20;

// The IMF-fixdate of now, formatted at most once per second per thread.
std::string_view HttpDate();
void AppendUint(std::string& out, uint64_t v);
// "ip:port", an IPv6 address in brackets; an IPv4-mapped IPv6 address as plain IPv4.
std::string EndpointText(const tcp::endpoint& ep);

// A live connection, registered with its worker so that a shutdown can reach it.
struct ConnBase {
  virtual ~ConnBase() = default;
  // Called on the connection's own thread when the server shuts down.
  virtual void OnShutdown() = 0;
  ConnBase* prev = nullptr;
  ConnBase* next = nullptr;
};

// One I/O thread. `conns` and `shutting_down` are touched only on the worker's own thread.
// The connection list comes before the event loop: handlers still queued when the loop is
// destroyed hold connections, whose destructors take themselves off this list.
struct Worker {
  ConnBase* conns = nullptr;
  bool shutting_down = false;
  // Connections on this thread: written by the worker alone, read by the others when they accept
  // (to spread connections evenly). On a line of its own.
  alignas(64) std::atomic<int64_t> live{0};
  char pad[64 - sizeof(std::atomic<int64_t>)];
  net::io_context ioc{1};
  // Plain-TCP connection I/O and accepts, when the kernel offers io_uring. Opened, used and
  // closed by the worker's own thread only; `has_ring` is fixed before the server is used and
  // read by the other threads. Declared after the event loop so that it goes first: the loop's
  // reactor watches its eventfd.
  std::unique_ptr<Ring> ring;
  bool has_ring = false;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard{ioc.get_executor()};
  std::thread thread;

  void Add(ConnBase* c) {
    c->next = conns;
    if (conns) conns->prev = c;
    conns = c;
    live.store(live.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void Remove(ConnBase* c) {
    if (c->prev) c->prev->next = c->next; else conns = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    live.store(live.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }
};

class Listener;
struct AcceptSlot;

// An accept on a plain listener through the thread's ring.
struct RingAccept : Ring::Op {
  Server::Impl* impl = nullptr;
  AcceptSlot* slot = nullptr;
  std::shared_ptr<Listener> listener;  // held while in flight, as an Asio handler would
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// One I/O thread's share of a listener: its own descriptor of the listening socket (a dup) in that
// thread's event loop. Every I/O thread accepts for itself, so a new connection starts on the
// thread that accepted it with no hand-over between threads, and accepting is spread over all of
// them. Touched only on `worker`'s thread once the listener is serving.
struct AcceptSlot {
  explicit AcceptSlot(Worker& w) : worker(w), acceptor(w.ioc), retry(w.ioc) {}
  Worker& worker;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::chrono::milliseconds backoff{0};
  tcp::endpoint peer;  // filled by accept
  RingAccept ring_accept;
};

class Listener {
 public:
  // Ends Serve with `r`; later calls have no effect.
  void Finish(base::Result<void> r);

  // One per I/O thread, fixed by Listen; the server clears them before its event loops go, so a
  // listener that outlives the server holds no I/O object.
  std::vector<std::unique_ptr<AcceptSlot>> slots;
  std::string addr;
  std::shared_ptr<ssl::context> tls;  // set by Serve before the first accept; null for plain HTTP
  std::mutex mu;
  bool finished = false;  // guarded by mu
  std::promise<base::Result<void>> done;
};

struct Server::Impl {
  Impl(Handler& h, int n);
  ~Impl();

  // Every connection object counts itself from construction to destruction; Shutdown waits for 0.
  void ConnOpened() { conns.fetch_add(1, std::memory_order_relaxed); }
  void ConnClosed() {
    if (conns.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }

  void Accept(const std::shared_ptr<Listener>& l, AcceptSlot& slot);
  void AcceptRing(const std::shared_ptr<Listener>& l, AcceptSlot& slot);
  static void RingAccepted(Ring::Op* op, int res, bool abandoned);
  // Retries after a temporary failure, else ends serving `l` with the error.
  void OnAcceptError(const std::shared_ptr<Listener>& l, AcceptSlot& slot, const error_code& ec);
  // Closes every descriptor of `l`, each on its own thread; pending accepts end.
  void StopAccepting(const std::shared_ptr<Listener>& l);
  void StartConn(Worker& w, tcp::socket sock, const tcp::endpoint& remote,
                 const std::shared_ptr<ssl::context>& tls);
  // Starts a connection accepted on `w`'s thread there, or, when `w` holds more connections than
  // the least busy thread by more than one, on that thread.
  void Place(Worker& w, tcp::socket sock, const tcp::endpoint& remote,
             const std::shared_ptr<ssl::context>& tls);
  // The same for a plain connection accepted through a ring, as a bare descriptor.
  void PlaceRing(Worker& w, int fd, const tcp::endpoint& remote);
  void StartRingConn(Worker& w, int fd, const tcp::endpoint& remote);
  Worker* LeastBusy(Worker& w);

  Handler& handler;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<bool> shutting_down{false};
  std::atomic<int64_t> conns{0};
  std::mutex mu;  // guards listeners; pairs with cv for the connection count
  std::condition_variable cv;
  std::vector<std::weak_ptr<Listener>> listeners;
};

// Builds the server TLS context from the PEM chain and key files: TLS 1.2 and 1.3, session cache
// and tickets, ALPN preferring "h2" over "http/1.1". Errors name the file or the mismatch.
[[nodiscard]] base::Result<std::shared_ptr<ssl::context>> NewTlsContext(const TLSFiles& files);

// Takes over an accepted socket of a TLS listener: refuses plain HTTP, handshakes, and hands the
// stream to an HTTP/2 or HTTP/1 session by the negotiated protocol. Runs on `w`'s thread.
void StartTls(Server::Impl& impl, Worker& w, tcp::socket sock, std::string peer,
              std::shared_ptr<ssl::context> ctx);

// Starts an HTTP/2 session on a stream that negotiated "h2". Runs on `w`'s thread.
void StartHttp2(Server::Impl& impl, Worker& w, TlsStream stream, std::string peer);

}  // namespace hopgate::httpd
