#pragma once
// httpd (private): plain-TCP connection I/O through a per-thread io_uring.
//
// On the keep-alive path a request costs one receive and one send. With epoll each is a system
// call of its own; through a ring, the receives and sends of every connection that became ready
// together go to the kernel in one submission, and their results come back in one batch. The ring
// lives beside the thread's Asio event loop: its completions signal an eventfd that the loop
// watches, and SQEs queued by handlers are submitted once per turn of the loop.
//
// Kernels that refuse io_uring (too old, disabled by sysctl, filtered by a seccomp profile) get no
// ring, and the server keeps Asio's sockets for everything.
#ifndef HOPGATE_HTTPD_PRIVATE
#error "a private header of httpd: other modules include its public headers (httpd/*.h)"
#endif
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "base/fd.h"

struct io_uring;
struct io_uring_sqe;

namespace hopgate::httpd {

// A one-shot `void(error_code, size_t)` callable stored inline. A handler that does not fit is a
// compile error rather than an allocation per I/O operation.
class IoHandler {
 public:
  static constexpr size_t kSize = 32;  // bytes of a handler stored inline
  IoHandler() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, IoHandler>>>
  IoHandler(F&& f) {  // NOLINT(google-explicit-constructor): lambdas convert implicitly
    using D = std::decay_t<F>;
    static_assert(sizeof(D) <= kSize && alignof(D) <= alignof(std::max_align_t));
    static_assert(std::is_nothrow_move_constructible_v<D>);
    ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
    ops_ = &kOps<D>;
  }
  IoHandler(IoHandler&& o) noexcept : ops_(std::exchange(o.ops_, nullptr)) {
    if (ops_ != nullptr) ops_->relocate(o.buf_, buf_);
  }
  IoHandler& operator=(IoHandler&& o) noexcept {
    if (this != &o) {
      Reset();
      ops_ = std::exchange(o.ops_, nullptr);
      if (ops_ != nullptr) ops_->relocate(o.buf_, buf_);
    }
    return *this;
  }
  IoHandler(const IoHandler&) = delete;
  IoHandler& operator=(const IoHandler&) = delete;
  ~IoHandler() { Reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  // Whether a callable of type D is stored inline (else the IoHandler(D) constructor fails to
  // compile).
  template <class D>
  static constexpr bool kFits = sizeof(D) <= kSize && alignof(D) <= alignof(std::max_align_t) &&
                                std::is_nothrow_move_constructible_v<D>;

  // Calls the handler once and leaves this empty; the handler may store a new one here.
  void Invoke(const boost::system::error_code& ec, size_t n) {
    IoHandler local(std::move(*this));
    local.ops_->call(local.buf_, ec, n);
  }
  void Reset() {
    if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(buf_);
  }

 private:
  struct Ops {
    void (*call)(void*, const boost::system::error_code&, size_t);
    void (*relocate)(void* from, void* to);
    void (*destroy)(void*);
  };
  template <class D>
  static constexpr Ops kOps = {
      [](void* p, const boost::system::error_code& ec, size_t n) { (*static_cast<D*>(p))(ec, n); },
      [](void* from, void* to) {
        ::new (to) D(std::move(*static_cast<D*>(from)));
        static_cast<D*>(from)->~D();
      },
      [](void* p) { static_cast<D*>(p)->~D(); },
  };
  alignas(std::max_align_t) unsigned char buf_[kSize];
  const Ops* ops_ = nullptr;
};

class Ring {
 public:
  // An operation in flight. Its address is the SQE's user data; `complete` gets the CQE's result
  // (a negative errno on failure). With `abandoned` set the ring is being torn down: the operation
  // must release what it holds without calling anyone.
  struct Op {
    void (*complete)(Op*, int res, bool abandoned) = nullptr;
    bool in_flight = false;
    Op* prev = nullptr;
    Op* next = nullptr;
  };

  // A ring whose completions are handled on `ioc`'s thread, or null when the kernel refuses
  // io_uring or lacks an operation the server needs. With `receive_pool` false, or where the
  // kernel has no pools of provided buffers, StartRecvPooled waits for readability instead.
  static std::unique_ptr<Ring> Open(boost::asio::io_context& ioc, bool receive_pool);
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Queue `op`; it is submitted at the end of the current turn of the event loop, and its
  // completion comes back on the ring's thread. False when the kernel takes no more submissions.
  // Called on the ring's thread only, like everything below.
  bool StartRecv(Op& op, int fd, void* data, size_t size);
  bool StartSend(Op& op, int fd, const void* data, size_t size);
  bool StartAccept(Op& op, int fd, sockaddr* addr, socklen_t* len);
  // A one-shot wait for `events` (POLLIN, POLLOUT) on `fd`; completes with the events found.
  bool StartPoll(Op& op, int fd, unsigned events);
  // A receive into a buffer the kernel takes from the ring's pool when bytes arrive, so that a
  // connection waiting for its client holds no buffer. A pool found empty ends it with -ENOBUFS,
  // the bytes left in the socket. Without a pool (a kernel before 5.19) it is a wait for
  // readability instead, completing with the poll events and no bytes taken.
  bool StartRecvPooled(Op& op, int fd);
  // Within the completion of a pooled receive: the bytes it received (empty when it took no
  // buffer), once; they stay valid until the completion returns, when the buffer goes back to
  // the pool.
  std::string_view TakePooled() { return std::exchange(pooled_, {}); }
  // Every pooled buffer holds this much; a pooled receive reads at most this.
  static constexpr size_t kPooledSize = 2048;
  // Asks the kernel to cancel `op`, if in flight; its completion still arrives, with -ECANCELED
  // unless it had already ended. For use just before the descriptor `op` names is closed: SQEs
  // still queued name descriptors by number, which the next accept may reuse, so they go to the
  // kernel first.
  void CancelBeforeClose(Op& op);
  // Submits what is queued now. Needed before a descriptor that queued SQEs name is closed: the
  // kernel resolves descriptors when it takes the SQEs, and the number may be reused at once.
  void SubmitNow();

  // Cancels every operation in flight, waits for them to end, and destroys their handlers
  // without calling them. For the server's teardown, once the event loop has stopped.
  void Abandon();

  boost::asio::io_context& context() { return ioc_; }

 private:
  explicit Ring(boost::asio::io_context& ioc);
  io_uring_sqe* sqe();
  // Tags a prepared SQE with `op` and counts `op` as in flight.
  void queue(Op& op, io_uring_sqe* s);
  void cancel(Op& op);
  void track(Op& op);
  void untrack(Op& op);
  void arm();
  void onReady();
  void scheduleSubmit();
  void openPool();
  // Calls `op`'s completion for a CQE; a buffer it took from the pool is lent for the call.
  void complete(Op& op, int res, uint32_t flags, bool abandoned);

  boost::asio::io_context& ioc_;
  std::unique_ptr<io_uring> ring_;
  // The receive buffer pool (null without one): the ring of buffer slots the kernel takes from,
  // and the buffers themselves.
  struct Pool;
  std::unique_ptr<Pool> pool_;
  std::string_view pooled_;  // see TakePooled
  boost::asio::posix::stream_descriptor watch_;  // the eventfd the kernel signals per completion
  Op* ops_ = nullptr;                            // queued or in flight
  bool draining_ = false;       // completions are being handled; submission follows the batch
  bool submit_posted_ = false;
  bool drain_posted_ = false;
  bool armed_ = false;          // a wait on the eventfd is pending
};

// A connected TCP socket whose reads and writes go through `Ring`. Offers what the HTTP/1
// session uses of a stream. Operations keep their owner alive through their handlers, so a
// socket is never destroyed with an operation in flight (except by Ring::Abandon).
class UringSocket {
 public:
  UringSocket(Ring& ring, base::UniqueFd fd) : ring_(&ring), fd_(std::move(fd)) {}
  UringSocket(UringSocket&& o) noexcept;  // only while no operation is in flight
  UringSocket& operator=(UringSocket&&) = delete;

  // Completes with the bytes read, or with error::eof when the peer has closed its side.
  void async_read_some(boost::asio::mutable_buffer b, IoHandler h);
  // Waits for the peer to send (or end) without holding a buffer: the bytes are received into the
  // ring's pool and kept there for read_some_now, which the handler calls before it returns (the
  // buffer goes back to the pool after the handler). Completes with error::eof when the peer has
  // closed its side.
  template <class H>
  void async_wait_readable(H&& h) {
    waitReadable([h = std::forward<H>(h)](const boost::system::error_code& ec, size_t) mutable { h(ec); });
  }
  // Within async_wait_readable's handler: moves the bytes received into `data` (`size` at least
  // Ring::kPooledSize), or reads what the socket holds without waiting when the pool had none to
  // give. Returns the bytes read; 0 with `ec` clear when there was nothing after all, 0 with `ec`
  // set at the end of the stream or on an error.
  size_t read_some_now(void* data, size_t size, boost::system::error_code& ec);
  // Completes once every byte is sent, or with the first error.
  void AsyncWriteAll(boost::asio::const_buffer b, IoHandler h);
  // Completes with (error_code(), 0) once the socket is readable (`write` false) or writable
  // (`write` true). The wait takes the read side's slot or the write side's as `side_write`
  // says, whatever it waits for, so that a read waiting for writability and a write may wait at
  // once: at most one operation per side in flight (a read or wait on the read side; a write or
  // wait on the write side).
  void AsyncPoll(bool side_write, bool write, IoHandler h);

  int native_handle() const { return fd_.Get(); }
  boost::asio::io_context& context() { return ring_->context(); }

  UringSocket& lowest_layer() { return *this; }
  void set_option(const boost::asio::ip::tcp::no_delay& o, boost::system::error_code& ec);
  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec);
  // Closes the descriptor; operations in flight end with error::operation_aborted.
  void close(boost::system::error_code& ec);

 private:
  struct IoOp : Ring::Op {
    UringSocket* owner = nullptr;
    IoHandler handler;
    const char* data = nullptr;
    size_t size = 0, done = 0;
  };
  static void readDone(Ring::Op* op, int res, bool abandoned);
  void waitReadable(IoHandler h);
  static void waitDone(Ring::Op* op, int res, bool abandoned);
  static void pollDone(Ring::Op* op, int res, bool abandoned);
  static void writeDone(Ring::Op* op, int res, bool abandoned);
  void startWrite();
  void fail(IoHandler h, const boost::system::error_code& ec);

  Ring* ring_;
  base::UniqueFd fd_;
  IoOp read_, write_;
};

}  // namespace hopgate::httpd
