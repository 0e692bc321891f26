#include "uring.h"

#include <liburing.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace hopgate::httpd {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Submission queue size; a turn that queues more submits early. Completions get a larger queue:
// every open connection holds a receive in flight, and one turn may complete many of them.
constexpr unsigned kSqEntries = 1024;
constexpr unsigned kCqEntries = 65536;
// Completions handled per batch, and batches per turn of the event loop before other handlers
// (timers, TLS connections) get their turn.
constexpr unsigned kBatch = 64;
constexpr int kRoundsPerTurn = 8;
// Buffers in a thread's receive pool, and the pool's group id. A buffer is lent only while one
// completion is handled, so the pool runs dry only when more receives end at once than it holds;
// those end with ENOBUFS and read the socket themselves. Enough for every connection of a busy
// batch, small enough that the pool's memory (what the kernel has written into) stays a few pages.
constexpr unsigned kPoolCount = 64;
constexpr uint16_t kPoolGroup = 0;

}  // namespace

struct Ring::Pool {
  ~Pool() { std::free(slots); }
  io_uring_buf_ring* slots = nullptr;  // kPoolCount entries, page-aligned, shared with the kernel
  std::unique_ptr<char[]> buffers;     // kPoolCount buffers of kPooledSize

  char* buffer(unsigned id) const { return buffers.get() + static_cast<size_t>(id) * kPooledSize; }
  void Give(unsigned id) {
    io_uring_buf_ring_add(slots, buffer(id), kPooledSize, static_cast<unsigned short>(id),
                          io_uring_buf_ring_mask(kPoolCount), 0);
    io_uring_buf_ring_advance(slots, 1);
  }
};

Ring::Ring(net::io_context& ioc) : ioc_(ioc), ring_(std::make_unique<io_uring>()), watch_(ioc) {}

std::unique_ptr<Ring> Ring::Open(net::io_context& ioc, bool receive_pool) {
  std::unique_ptr<Ring> r(new Ring(ioc));
  io_uring_params p{};
  // Completions of one thread's ring are reaped by that thread only, so the kernel need not
  // interrupt it (an inter-processor interrupt when it runs on another core) to post them: they
  // are posted at its next entry to the kernel (COOP_TASKRUN, 5.19+), at the latest when it
  // waits for events. TASKRUN_FLAG marks the ring while such work waits, which lets a turn that
  // finds the completion queue empty collect it at once (liburing's peek enters the kernel then).
  p.flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
  p.cq_entries = kCqEntries;
  int rc = io_uring_queue_init_params(kSqEntries, r->ring_.get(), &p);
  if (rc == -EINVAL) {
    // An older kernel: completions interrupt the thread.
    p = io_uring_params{};
    p.flags = IORING_SETUP_CQSIZE;
    p.cq_entries = kCqEntries;
    rc = io_uring_queue_init_params(kSqEntries, r->ring_.get(), &p);
  }
  if (rc < 0) {
    r->ring_.reset();
    return nullptr;
  }
  // Completions beyond the queue must wait in the kernel rather than be dropped, and the
  // operations used below must exist.
  bool usable = (p.features & IORING_FEAT_NODROP) != 0;
  if (io_uring_probe* probe = io_uring_get_probe_ring(r->ring_.get()); probe != nullptr) {
    for (int op : {IORING_OP_RECV, IORING_OP_SEND, IORING_OP_ACCEPT, IORING_OP_ASYNC_CANCEL, IORING_OP_POLL_ADD}) {
      if (!io_uring_opcode_supported(probe, op)) usable = false;
    }
    io_uring_free_probe(probe);
  } else {
    usable = false;
  }
  const int efd = usable ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (efd < 0 || io_uring_register_eventfd(r->ring_.get(), efd) < 0) {
    if (efd >= 0) ::close(efd);
    io_uring_queue_exit(r->ring_.get());
    r->ring_.reset();
    return nullptr;
  }
  error_code ec;
  r->watch_.assign(efd, ec);
  if (ec) {
    ::close(efd);
    io_uring_queue_exit(r->ring_.get());
    r->ring_.reset();
    return nullptr;
  }
  if (receive_pool) r->openPool();
  r->arm();
  return r;
}

void Ring::openPool() {
  void* mem = nullptr;
  if (posix_memalign(&mem, 4096, kPoolCount * sizeof(io_uring_buf)) != 0) return;
  auto pool = std::make_unique<Pool>();
  pool->slots = static_cast<io_uring_buf_ring*>(mem);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uint64_t>(mem);
  reg.ring_entries = kPoolCount;
  reg.bgid = kPoolGroup;
  // Kernels before 5.19 refuse; pooled receives then wait for readability.
  if (io_uring_register_buf_ring(ring_.get(), &reg, 0) != 0) return;
  io_uring_buf_ring_init(pool->slots);
  pool->buffers.reset(new char[kPoolCount * kPooledSize]);
  for (unsigned id = 0; id < kPoolCount; ++id) pool->Give(id);
  pool_ = std::move(pool);
}

Ring::~Ring() {
  if (!ring_) return;
  Abandon();
  error_code ignored;
  watch_.close(ignored);
  io_uring_queue_exit(ring_.get());  // the pool's registration ends with the ring
}

void Ring::track(Op& op) {
  op.in_flight = true;
  op.prev = nullptr;
  op.next = ops_;
  if (ops_ != nullptr) ops_->prev = &op;
  ops_ = &op;
}

void Ring::untrack(Op& op) {
  if (!op.in_flight) return;
  op.in_flight = false;
  if (op.prev != nullptr) op.prev->next = op.next; else ops_ = op.next;
  if (op.next != nullptr) op.next->prev = op.prev;
  op.prev = op.next = nullptr;
}

io_uring_sqe* Ring::sqe() {
  io_uring_sqe* s = io_uring_get_sqe(ring_.get());
  if (s == nullptr) {
    SubmitNow();
    s = io_uring_get_sqe(ring_.get());
  }
  if (s != nullptr && !draining_) scheduleSubmit();
  return s;
}

void Ring::queue(Op& op, io_uring_sqe* s) {
  io_uring_sqe_set_data(s, &op);
  track(op);
}

bool Ring::StartRecv(Op& op, int fd, void* data, size_t size) {
  io_uring_sqe* s = sqe();
  if (s == nullptr) return false;
  io_uring_prep_recv(s, fd, data, size, 0);
  queue(op, s);
  return true;
}

bool Ring::StartRecvPooled(Op& op, int fd) {
  io_uring_sqe* s = sqe();
  if (s == nullptr) return false;
  if (pool_) {
    io_uring_prep_recv(s, fd, nullptr, kPooledSize, 0);
    s->flags |= IOSQE_BUFFER_SELECT;
    s->buf_group = kPoolGroup;
  } else {
    io_uring_prep_poll_add(s, fd, POLLIN);
  }
  queue(op, s);
  return true;
}

void Ring::complete(Op& op, int res, uint32_t flags, bool abandoned) {
  if ((flags & IORING_CQE_F_BUFFER) == 0 || !pool_) return op.complete(&op, res, abandoned);
  const unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
  pooled_ = res > 0 && !abandoned ? std::string_view(pool_->buffer(id), static_cast<size_t>(res)) : std::string_view();
  op.complete(&op, res, abandoned);
  pooled_ = {};
  pool_->Give(id);
}

bool Ring::StartSend(Op& op, int fd, const void* data, size_t size) {
  io_uring_sqe* s = sqe();
  if (s == nullptr) return false;
  io_uring_prep_send(s, fd, data, size, MSG_NOSIGNAL);
  queue(op, s);
  return true;
}

bool Ring::StartAccept(Op& op, int fd, sockaddr* addr, socklen_t* len) {
  io_uring_sqe* s = sqe();
  if (s == nullptr) return false;
  io_uring_prep_accept(s, fd, addr, len, SOCK_CLOEXEC);
  queue(op, s);
  return true;
}

bool Ring::StartPoll(Op& op, int fd, unsigned events) {
  io_uring_sqe* s = sqe();
  if (s == nullptr) return false;
  io_uring_prep_poll_add(s, fd, events);
  queue(op, s);
  return true;
}

void Ring::CancelBeforeClose(Op& op) {
  if (!op.in_flight) return;
  SubmitNow();
  cancel(op);
}

void Ring::cancel(Op& op) {
  if (!op.in_flight) return;
  io_uring_sqe* s = sqe();
  if (s == nullptr) return;
  io_uring_prep_cancel64(s, reinterpret_cast<uint64_t>(&op), 0);
  io_uring_sqe_set_data64(s, 0);  // the cancel's own completion is ignored
}

void Ring::SubmitNow() {
  while (io_uring_sq_ready(ring_.get()) > 0) {
    const int rc = io_uring_submit(ring_.get());
    if (rc >= 0) break;
    if (rc == -EINTR) continue;
    // The kernel holds back submissions while its completion backlog is full (EBUSY) or it is
    // short of memory (EAGAIN); the SQEs stay queued and go with the next submission, which
    // follows the next batch of completions.
    if (!draining_) scheduleSubmit();
    break;
  }
}

void Ring::scheduleSubmit() {
  if (submit_posted_) return;
  submit_posted_ = true;
  net::post(ioc_, [this] {
    submit_posted_ = false;
    SubmitNow();
  });
}

void Ring::arm() {
  armed_ = true;
  watch_.async_wait(net::posix::stream_descriptor::wait_read, [this](error_code ec) {
    armed_ = false;
    if (ec) return;  // closed with the ring
    onReady();
  });
}

void Ring::onReady() {
  // The eventfd's count goes back to 0 before the completions are read: one posted after this
  // signals again. Left readable, it would wake the loop at once every time the wait is re-armed
  // (Asio re-arms with EPOLL_CTL_MOD, which reports a readable descriptor anew), a busy loop.
  uint64_t count;
  (void)!::read(watch_.native_handle(), &count, sizeof count);
  draining_ = true;
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    io_uring_cqe* cqes[kBatch];
    const unsigned n = io_uring_peek_batch_cqe(ring_.get(), cqes, kBatch);
    if (n == 0) break;
    // Copied out first: a handler may submit, and the kernel may then reuse the slots.
    struct Done {
      uint64_t data;
      int res;
      uint32_t flags;
    } done[kBatch];
    for (unsigned i = 0; i < n; ++i) done[i] = {cqes[i]->user_data, cqes[i]->res, cqes[i]->flags};
    io_uring_cq_advance(ring_.get(), n);
    for (unsigned i = 0; i < n; ++i) {
      if (done[i].data == 0) continue;
      Op* op = reinterpret_cast<Op*>(done[i].data);
      untrack(*op);
      complete(*op, done[i].res, done[i].flags, false);
    }
    // What the handlers queued goes now, so that sends leave before the next batch is handled.
    SubmitNow();
  }
  draining_ = false;
  if (io_uring_cq_ready(ring_.get()) > 0 || io_uring_cq_has_overflow(ring_.get())) {
    // More is ready than one turn takes: continue after the handlers already queued.
    if (!drain_posted_) {
      drain_posted_ = true;
      net::post(ioc_, [this] {
        drain_posted_ = false;
        onReady();
      });
    }
  }
  if (!armed_) arm();
}

void Ring::Abandon() {
  if (!ring_) return;
  // The event loop has stopped: the cancellations are submitted here, not scheduled on it.
  draining_ = true;
  for (Op* o = ops_; o != nullptr; o = o->next) cancel(*o);
  SubmitNow();
  // Cancelled operations end at once; the bound only keeps a kernel fault from hanging teardown.
  struct Ended {
    Op* op;
    int res;
    uint32_t flags;
  };
  std::vector<Ended> ended;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (ops_ != nullptr && std::chrono::steady_clock::now() < deadline) {
    io_uring_cqe* cqe = nullptr;
    __kernel_timespec ts{0, 100'000'000};
    if (io_uring_wait_cqe_timeout(ring_.get(), &cqe, &ts) != 0 || cqe == nullptr) continue;
    const uint64_t data = cqe->user_data;
    const int res = cqe->res;
    const uint32_t flags = cqe->flags;
    io_uring_cqe_seen(ring_.get(), cqe);
    if (data == 0) continue;
    Op* op = reinterpret_cast<Op*>(data);
    untrack(*op);
    ended.push_back({op, res, flags});
  }
  while (ops_ != nullptr) {
    Op* op = ops_;
    untrack(*op);
    ended.push_back({op, -ECANCELED, 0});
  }
  // Every handler goes only after all are off the list: dropping one may end its connection.
  for (const Ended& e : ended) complete(*e.op, e.res, e.flags, true);
}

UringSocket::UringSocket(UringSocket&& o) noexcept : ring_(o.ring_), fd_(std::move(o.fd_)) {}

void UringSocket::fail(IoHandler h, const error_code& ec) {
  net::post(ring_->context(), [h = std::move(h), ec]() mutable { h.Invoke(ec, 0); });
}

void UringSocket::async_read_some(net::mutable_buffer b, IoHandler h) {
  if (!fd_.Valid()) return fail(std::move(h), net::error::bad_descriptor);
  read_.owner = this;
  read_.complete = &readDone;
  read_.handler = std::move(h);
  if (!ring_->StartRecv(read_, fd_.Get(), b.data(), b.size())) {
    fail(std::move(read_.handler), net::error::no_buffer_space);
  }
}

void UringSocket::readDone(Ring::Op* op, int res, bool abandoned) {
  auto* o = static_cast<IoOp*>(op);
  if (abandoned) return o->handler.Reset();
  if (res > 0) return o->handler.Invoke(error_code(), static_cast<size_t>(res));
  if (res == 0) return o->handler.Invoke(net::error::eof, 0);
  o->handler.Invoke(error_code(-res, boost::system::system_category()), 0);
}

void UringSocket::waitReadable(IoHandler h) {
  if (!fd_.Valid()) return fail(std::move(h), net::error::bad_descriptor);
  read_.owner = this;
  read_.complete = &waitDone;
  read_.handler = std::move(h);
  if (!ring_->StartRecvPooled(read_, fd_.Get())) fail(std::move(read_.handler), net::error::no_buffer_space);
}

void UringSocket::waitDone(Ring::Op* op, int res, bool abandoned) {
  auto* o = static_cast<IoOp*>(op);
  if (abandoned) return o->handler.Reset();
  if (res == 0) return o->handler.Invoke(net::error::eof, 0);
  // Bytes in the pool's buffer, readiness without a pool, or bytes the empty pool left in the
  // socket: read_some_now takes them.
  if (res > 0 || res == -ENOBUFS) return o->handler.Invoke(error_code(), 0);
  o->handler.Invoke(error_code(-res, boost::system::system_category()), 0);
}

size_t UringSocket::read_some_now(void* data, size_t size, error_code& ec) {
  ec.clear();
  if (const std::string_view got = ring_->TakePooled(); !got.empty()) {
    if (size < got.size()) {  // outside the contract: refused rather than cut
      ec = net::error::no_buffer_space;
      return 0;
    }
    std::memcpy(data, got.data(), got.size());
    return got.size();
  }
  if (!fd_.Valid()) {
    ec = net::error::bad_descriptor;
    return 0;
  }
  const ssize_t n = ::recv(fd_.Get(), data, size, MSG_DONTWAIT);
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) {
    ec = net::error::eof;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ec.assign(errno, boost::system::system_category());
  }
  return 0;
}

void UringSocket::AsyncWriteAll(net::const_buffer b, IoHandler h) {
  if (!fd_.Valid()) return fail(std::move(h), net::error::bad_descriptor);
  write_.owner = this;
  write_.complete = &writeDone;
  write_.handler = std::move(h);
  write_.data = static_cast<const char*>(b.data());
  write_.size = b.size();
  write_.done = 0;
  startWrite();
}

void UringSocket::startWrite() {
  if (!ring_->StartSend(write_, fd_.Get(), write_.data + write_.done, write_.size - write_.done)) {
    fail(std::move(write_.handler), net::error::no_buffer_space);
  }
}

void UringSocket::writeDone(Ring::Op* op, int res, bool abandoned) {
  auto* o = static_cast<IoOp*>(op);
  if (abandoned) return o->handler.Reset();
  if (res < 0) return o->handler.Invoke(error_code(-res, boost::system::system_category()), o->done);
  if (res == 0) return o->handler.Invoke(net::error::broken_pipe, o->done);
  o->done += static_cast<size_t>(res);
  if (o->done < o->size) {
    // A short send: the rest follows, unless the socket was closed meanwhile.
    if (!o->owner->fd_.Valid()) return o->handler.Invoke(net::error::operation_aborted, o->done);
    return o->owner->startWrite();
  }
  o->handler.Invoke(error_code(), o->done);
}

void UringSocket::AsyncPoll(bool side_write, bool write, IoHandler h) {
  if (!fd_.Valid()) return fail(std::move(h), net::error::bad_descriptor);
  IoOp& op = side_write ? write_ : read_;
  op.owner = this;
  op.complete = &pollDone;
  op.handler = std::move(h);
  if (!ring_->StartPoll(op, fd_.Get(), write ? POLLOUT : POLLIN)) fail(std::move(op.handler), net::error::no_buffer_space);
}

void UringSocket::pollDone(Ring::Op* op, int res, bool abandoned) {
  auto* o = static_cast<IoOp*>(op);
  if (abandoned) return o->handler.Reset();
  // An error or hang-up on the socket counts as ready too: the next read or write reports it.
  if (res >= 0) return o->handler.Invoke(error_code(), 0);
  o->handler.Invoke(error_code(-res, boost::system::system_category()), 0);
}

void UringSocket::set_option(const net::ip::tcp::no_delay& o, error_code& ec) {
  const int v = o.value() ? 1 : 0;
  if (::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    ec.clear();
  }
}

void UringSocket::shutdown(net::socket_base::shutdown_type what, error_code& ec) {
  if (::shutdown(fd_.Get(), static_cast<int>(what)) != 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    ec.clear();
  }
}

void UringSocket::close(error_code& ec) {
  ec.clear();
  if (!fd_.Valid()) return;
  // An operation in flight holds the socket open until it ends, so it is cancelled; its handler
  // then sees operation_aborted.
  ring_->CancelBeforeClose(read_);
  ring_->CancelBeforeClose(write_);
  fd_.Reset();
}

}  // namespace hopgate::httpd
