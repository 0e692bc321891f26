/*
 * Lends out connections up to max_conns and runs statements on them. Acquire takes an idle
 * connection, opens one or queues as a waiter; the Lease it returns gives the connection back
 * through release, which keeps or closes it and wakes the next waiter. A background thread retires
 * old connections and opens new ones up to the minimums. The counts, the idle list and the waiter
 * queue are guarded by mu_, which is not held while a connection is opened, pinged or closed.
 */
#include "pg/pool.h"

#include <algorithm>

namespace hopgate::pg {
namespace {

constexpr auto kIdleCheckAfter = std::chrono::seconds(1);

base::Error closedPool() { return base::MakeError(base::Errc::kUnavailable, "closed pool"); }

}  // namespace

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    o.pool_ = nullptr;
  }
  return *this;
}

// Moving conn_ into release leaves it null, so a second call does nothing. A lease without a pool
// just destroys its connection.
void Lease::Release() {
  if (conn_ != nullptr && pool_ != nullptr) pool_->release(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
}

// The thread starts only once the pool is built, and its raw pointer stays valid because Close
// joins it before the pool goes.
base::Result<std::unique_ptr<Pool>> Pool::New(const base::Stop& stop, std::string_view conn_string,
                                              NoticeSink notices) {
  HG_ASSIGN_OR_RETURN(ConnString cs, ParseConnString(conn_string));
  HG_RETURN_IF_ERROR(CheckServices(cs));
  std::unique_ptr<Pool> p(new Pool(std::move(cs), stop.Child(), std::move(notices)));
  p->bg_ = std::thread([raw = p.get()] { raw->background(); });
  return p;
}

Pool::Pool(ConnString cs, base::Stop bg, NoticeSink notices)
    : cfg_(cs.pool),
      conninfo_(std::move(cs.libpq)),
      secrets_(std::move(cs.secrets)),
      passfile_(std::move(cs.passfile)),
      notices_(notices ? NoticeSink([this, sink = std::move(notices)](const Notice& n) {
        Notice clean = n;
        clean.text = Scrub(std::move(clean.text), secrets_);
        sink(clean);
      })
                       : NoticeSink()),
      bg_stop_(std::move(bg)),
      rng_(std::random_device{}()) {}

// Warns on change only: the same problem at every open gives one notice. The sink runs after mu_
// is released, so it may call back into the pool, for example Stat.
bool Pool::skipPassfile() {
  std::optional<std::string> problem = PassfileProblem(passfile_);
  {
    std::lock_guard lk(mu_);
    if (problem == passfile_problem_) return problem.has_value();
    passfile_problem_ = problem;
  }
  if (problem && notices_) notices_(Notice{"WARNING", *problem, passfile_});
  return problem.has_value();
}

Pool::~Pool() { Close(); }

Pool::Stats Pool::Stat() const {
  std::lock_guard lk(mu_);
  return Stats{total_, static_cast<int>(idle_.size()), borrowed_, static_cast<int>(waiters_.size()),
               dedicated_};
}

// REQUIRES: mu_ is held. Wakes the longest waiter without handing it a connection; it runs
// Acquire's loop again. notified is set first so that the waiter can tell this wake-up from its
// own stop.
void Pool::notifyOneLocked() {
  if (waiters_.empty()) return;
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  w->notified = true;
  w->wake.Cancel();  // the waiter's own signal, whose lock is never held while taking mu_
}

// REQUIRES: mu_ is not held, and the caller has already counted the connection and takes the count
// back on failure. Random jitter spreads expiry: a lifetime of 1h with 10min of jitter ends after
// 60 to 70 minutes.
base::Result<std::unique_ptr<Conn>> Pool::open(const base::Stop& stop) {
  auto c = Conn::Open(stop, conninfo_, notices_ ? &notices_ : nullptr, skipPassfile());
  if (!c) {
    // libpq quotes what it could not use (a host, a port); should any of it be a password, it
    // never reaches a caller's log.
    c.error().text = Scrub(std::move(c.error().text), secrets_);
    return c;
  }
  Duration jitter{0};
  if (cfg_.max_conn_lifetime_jitter.count() > 0) {
    std::lock_guard lk(mu_);
    jitter = Duration(std::uniform_int_distribution<int64_t>(0, cfg_.max_conn_lifetime_jitter.count())(rng_));
  }
  (*c)->expires = (*c)->created + std::chrono::duration_cast<Conn::Clock::duration>(cfg_.max_conn_lifetime + jitter);
  return c;
}

base::Result<Lease> Pool::Acquire(const base::Stop& stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return base::unexpected(closedPool());
    if (auto e = stop.Err()) return base::unexpected(*e);
    if (!idle_.empty()) {
      // Takes the connection returned last, so surplus ones stay idle at the front until maintain
      // can retire them.
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      ++borrowed_;
      const auto now = Conn::Clock::now();
      const bool stale = now >= c->expires || now - c->last_used >= cfg_.max_conn_idle_time;
      const bool check = now - c->last_used > kIdleCheckAfter;
      if (!stale && !check) return Lease(this, std::move(c));
      lk.unlock();
      bool good = false;
      if (!stale) {
        base::Stop ps = cfg_.ping_timeout.count() > 0
                            ? stop.WithTimeout(std::chrono::duration_cast<base::Stop::Clock::duration>(cfg_.ping_timeout))
                            : stop;
        good = c->Ping(ps).has_value();
      }
      if (good) return Lease(this, std::move(c));
      c.reset();  // closed outside the lock
      lk.lock();
      --borrowed_;
      --total_;
      notifyOneLocked();
      changed_.notify_all();
      continue;  // the caller's stop, if it ended the check, is reported at the loop's top
    }
    if (total_ < cfg_.max_conns) {
      // The place is counted before the lock is dropped. With max_conns 4 and total_ 3, a second
      // caller then sees 4 and waits instead of opening a fifth.
      ++total_;
      ++borrowed_;
      lk.unlock();
      auto c = open(stop);
      if (!c) {
        lk.lock();
        --total_;
        --borrowed_;
        notifyOneLocked();
        changed_.notify_all();
        return base::unexpected(c.error());
      }
      return Lease(this, std::move(*c));
    }
    // The waiter queues before unlocking, so a release right afterwards finds it. Its signal is a
    // child of stop, so the caller's stop ends the wait too.
    auto w = std::make_shared<Waiter>(Waiter{stop.Child()});
    waiters_.push_back(w);
    lk.unlock();
    w->wake.Wait();
    lk.lock();
    if (!w->notified) {
      // Still queued, so the stop ended the wait. Left there, it would use up a wake-up meant for
      // another caller.
      std::erase(waiters_, w);
    } else if (stop.Done()) {
      // We were handed a wake-up we will not use: pass it on.
      notifyOneLocked();
    }
  }
}

// A connection from Listen was never in total_, so it leaves dedicated_ instead and is closed. For
// the others, keeping one makes it idle and discarding it frees a place, so a waiter can go on
// either way.
void Pool::release(std::unique_ptr<Conn> c) {
  if (c->outside_cap) {
    {
      std::lock_guard lk(mu_);
      --dedicated_;
      changed_.notify_all();
    }
    c.reset();  // closed outside the lock
    return;
  }
  const auto now = Conn::Clock::now();
  bool keep = c->Reusable() && now < c->expires;
  {
    std::lock_guard lk(mu_);
    --borrowed_;
    if (closed_) keep = false;
    if (keep) {
      c->last_used = now;
      idle_.push_back(std::move(c));
    } else {
      --total_;
      changed_.notify_all();
    }
    notifyOneLocked();
  }
  c.reset();  // a discarded connection is closed outside the lock
}

// Blocks until the last lease is back, so a thread that holds one itself would wait forever.
// Setting closed_ first makes Acquire refuse and release discard; cancelling bg_stop_ before the
// join ends an open in progress on the background thread.
void Pool::Close() {
  std::deque<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      idle.swap(idle_);
      total_ -= static_cast<int>(idle.size());
      while (!waiters_.empty()) notifyOneLocked();
      changed_.notify_all();
    }
  }
  idle.clear();
  bg_stop_.Cancel();
  if (bg_.joinable()) bg_.join();
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return total_ == 0 && dedicated_ == 0; });
}

// maintain runs at once, so the minimums need not wait for the first period. The predicate keeps
// other signals on changed_ from cutting a period short.
void Pool::background() {
  for (;;) {
    maintain();
    std::unique_lock lk(mu_);
    changed_.wait_for(lk, cfg_.health_check_period, [&] { return closed_; });
    if (closed_) return;
  }
}

void Pool::maintain() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    const auto now = Conn::Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      const bool old = now >= (*it)->expires;
      // total_ falls with each drop, so this stops at the minimum: with min_conns 2 and five
      // connections idle too long, three go and two stay. Expired ones go in any case.
      const bool idle_long = now - (*it)->last_used >= cfg_.max_conn_idle_time && total_ > cfg_.min_conns;
      if (old || idle_long) {
        drop.push_back(std::move(*it));
        it = idle_.erase(it);
        --total_;
      } else {
        ++it;
      }
    }
    if (!drop.empty()) notifyOneLocked();
  }
  drop.clear();
  // Top up to the minimums; a failure waits for the next period.
  for (;;) {
    {
      std::lock_guard lk(mu_);
      const bool need = total_ < cfg_.min_conns ||
                        (static_cast<int>(idle_.size()) < cfg_.min_idle_conns && total_ < cfg_.max_conns);
      if (closed_ || !need || bg_stop_.Done()) return;
      ++total_;
    }
    auto c = open(bg_stop_);
    std::unique_ptr<Conn> discard;
    {
      std::lock_guard lk(mu_);
      // Close may have begun during the open. The connection is then not kept, and its count is
      // taken back so that Close can finish.
      if (c && !closed_) {
        (*c)->last_used = Conn::Clock::now();
        idle_.push_back(std::move(*c));
        notifyOneLocked();
        continue;
      }
      --total_;
      changed_.notify_all();
      notifyOneLocked();
      if (c) discard = std::move(*c);
    }
    return;  // `discard` (opened while the pool closed) is closed outside the lock
  }
}

base::Result<void> Pool::Exec(const base::Stop& stop, std::string_view sql) {
  auto l = Acquire(stop);
  if (!l) return base::unexpected(l.error());
  return (*l)->Exec(stop, sql);
}

// PQsendQueryParams takes one statement only and lets the result format be chosen, even without
// parameters. The lease moves into Rows, so the connection stays lent while the rows are read.
base::Result<Rows> Pool::Query(const base::Stop& stop, std::string_view sql, Format format) {
  auto l = Acquire(stop);
  if (!l) return base::unexpected(l.error());
  Conn& c = **l;
  std::string text(sql);
  if (!PQsendQueryParams(c.raw(), text.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                         static_cast<int>(format))) {
    return base::unexpected(c.Fail());
  }
  if (!PQsetSingleRowMode(c.raw())) return base::unexpected(c.Fail("cannot enter single-row mode"));
  HG_RETURN_IF_ERROR(c.Flush(stop));
  return Rows(std::move(*l), stop);
}

// Prepares a text once per connection and then runs it by name; names count up from hg_0 with the
// statements recorded.
base::Result<Rows> Pool::Query(const base::Stop& stop, std::string_view sql, std::initializer_list<Arg> args,
                               Format format) {
  auto l = Acquire(stop);
  if (!l) return base::unexpected(l.error());
  Conn& c = **l;
  const std::string text(sql);
  std::string name;
  if (auto it = c.Prepared().find(text); it != c.Prepared().end()) {
    name = it->second;
  } else {
    name = "hg_" + std::to_string(c.Prepared().size());
    if (!PQsendPrepare(c.raw(), name.c_str(), text.c_str(), 0, nullptr)) return base::unexpected(c.Fail());
    HG_ASSIGN_OR_RETURN(ResultPtr r, c.Next(stop));
    if (r == nullptr) return base::unexpected(c.Fail("prepare ended without a result"));
    const bool ok = PQresultStatus(r.get()) == PGRES_COMMAND_OK;
    const base::Error err = ok ? base::Error{} : ResultError(r.get());
    // libpq takes no new command until the null after a result has been read, so this is done even
    // when the prepare failed.
    HG_ASSIGN_OR_RETURN(ResultPtr end, c.Next(stop));
    if (end != nullptr) return base::unexpected(c.Fail("unexpected prepare result"));
    if (!ok) return base::unexpected(err);
    c.Prepared().emplace(text, name);
  }
  std::vector<std::string> owned;  // NUL-terminated copies: libpq reads text arguments as C strings
  // Without the reserve, growth would move the strings, and a short one may keep its characters
  // inside the object, so pointers already in values would dangle.
  owned.reserve(args.size());
  std::vector<const char*> values;
  for (const Arg& a : args) {
    if (!a) {
      values.push_back(nullptr);
      continue;
    }
    owned.emplace_back(*a);
    values.push_back(owned.back().c_str());
  }
  if (!PQsendQueryPrepared(c.raw(), name.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr,
                           static_cast<int>(format))) {
    return base::unexpected(c.Fail());
  }
  if (!PQsetSingleRowMode(c.raw())) return base::unexpected(c.Fail("cannot enter single-row mode"));
  HG_RETURN_IF_ERROR(c.Flush(stop));
  return Rows(std::move(*l), stop);
}

// Sends BEGIN, DECLARE and two FETCHes in one pipeline without waiting for answers in between. The
// cursor lives only inside a transaction, hence the BEGIN.
base::Result<Rows> Pool::QueryChunked(const base::Stop& stop, std::string_view sql, int chunk, Format format) {
  auto l = Acquire(stop);
  if (!l) return base::unexpected(l.error());
  Conn& c = **l;
  PGconn* pc = c.raw();
  const std::string declare = "DECLARE hg_rows NO SCROLL CURSOR FOR " + std::string(sql);
  if (PQenterPipelineMode(pc) != 1 ||
      !PQsendQueryParams(pc, "BEGIN READ ONLY", 0, nullptr, nullptr, nullptr, nullptr, 0) ||
      !PQsendQueryParams(pc, declare.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
    return base::unexpected(c.Fail());
  }
  Rows rows(std::move(*l), stop, chunk, format);
  // Two FETCHes in flight: the server fills the next chunk while we read the current one.
  for (int i = 0; i < 2; ++i) HG_RETURN_IF_ERROR(rows.sendFetch());
  // Reads the answers to BEGIN and DECLARE, in that order, each with the null that ends it; those
  // of the FETCHes are left for Rows.
  for (int i = 0; i < 2; ++i) {
    auto r = rows.lease_->Next(stop);
    if (!r) return base::unexpected(r.error());
    if (*r == nullptr || PQresultStatus(r->get()) != PGRES_COMMAND_OK) {
      // Later results up to a sync are skipped by the server; the connection is not reused.
      rows.lease_->MarkBroken();
      if (*r == nullptr) return base::unexpected(base::MakeError(base::Errc::kUnavailable, "missing result"));
      return base::unexpected(ResultError(r->get()));
    }
    auto end = rows.lease_->Next(stop);
    if (!end) return base::unexpected(end.error());
  }
  return rows;
}

base::Result<BatchResults> Pool::SendBatch(const base::Stop& stop, const Batch& batch) {
  auto l = Acquire(stop);
  if (!l) return base::unexpected(l.error());
  Conn& c = **l;
  PGconn* pc = c.raw();
  if (PQenterPipelineMode(pc) != 1) return base::unexpected(c.Fail("cannot enter pipeline mode"));
  // Prepare the statements this connection has not seen; their results come back first.
  std::vector<std::pair<std::string, std::string>> preparing;
  std::vector<const char*> names(batch.sqls_.size());
  preparing.reserve(batch.sqls_.size());  // names[] points into it
  for (size_t i = 0; i < batch.sqls_.size(); ++i) {
    const std::string& sql = batch.sqls_[i];
    auto it = c.Prepared().find(sql);
    if (it != c.Prepared().end()) {
      names[i] = it->second.c_str();
      continue;
    }
    // These are not recorded yet, so preparing is added to the count: after three recorded
    // statements come hg_3, hg_4 and so on.
    preparing.emplace_back(sql, "hg_" + std::to_string(c.Prepared().size() + preparing.size()));
  }
  // Names are recorded in the connection only once their Prepare succeeds (see BatchResults).
  for (size_t i = 0, k = 0; i < batch.sqls_.size(); ++i) {
    if (names[i] != nullptr) continue;
    names[i] = preparing[k].second.c_str();
    if (!PQsendPrepare(pc, names[i], preparing[k].first.c_str(), 0, nullptr)) return base::unexpected(c.Fail());
    ++k;
  }
  std::vector<const char*> values;
  for (const auto& item : batch.items_) {
    values.clear();
    for (uint32_t a = 0; a < item.nargs; ++a) {
      int64_t off = batch.args_[item.first_arg + a].offset;
      // A negative offset means SQL NULL. The others are read as C strings, so each text in bytes_
      // must end in a NUL.
      values.push_back(off < 0 ? nullptr : batch.bytes_.data() + off);
    }
    if (!PQsendQueryPrepared(pc, names[item.sql], static_cast<int>(item.nargs), values.data(), nullptr,
                             nullptr, 0)) {
      return base::unexpected(c.Fail());
    }
  }
  // One sync closes the whole batch, so without transaction statements of its own it runs as one
  // implicit transaction: a failure skips what follows and undoes what came before.
  if (!PQpipelineSync(pc)) return base::unexpected(c.Fail());
  HG_RETURN_IF_ERROR(c.Flush(stop));
  return BatchResults(std::move(*l), stop, std::move(preparing), batch.size());
}

// Uses a connection outside max_conns, counted before the open so that Close waits for it. Should
// listen_sql fail, the lease's destructor reaches release, which closes the connection and lowers
// dedicated_.
base::Result<std::unique_ptr<Subscription>> Pool::Listen(const base::Stop& stop, std::string_view listen_sql) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::unexpected(closedPool());
    ++dedicated_;
  }
  auto c = open(stop);
  if (!c) {
    std::lock_guard lk(mu_);
    --dedicated_;
    changed_.notify_all();
    return base::unexpected(std::move(c.error()));
  }
  (*c)->outside_cap = true;
  Lease l(this, std::move(*c));
  HG_RETURN_IF_ERROR(l->Exec(stop, listen_sql));
  return std::make_unique<Subscription>(std::move(l));
}

}  // namespace hopgate::pg
