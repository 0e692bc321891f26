#pragma once
// pg: Lease, a connection borrowed from a Pool. The connection goes back to the pool when the
// lease is destroyed or released; the pool then keeps or discards it (see Pool). Move-only; used
// by one thread at a time. REQUIRES: the pool outlives the lease (Pool::Close waits for leases).
#include <memory>

#include "pg/conn.h"

namespace hopgate::pg {

class Pool;

class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) { o.pool_ = nullptr; }
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() { Release(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  Conn* get() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

  // Gives the connection back now. Idempotent.
  void Release();

 private:
  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

}  // namespace hopgate::pg
