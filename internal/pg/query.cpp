/*
 * Reads libpq results off a leased connection for a row cursor, a pipelined batch and a
 * notification wait. Results must be taken in the order the requests were sent, including the null
 * that ends each statement's results, or the next read would be matched to the wrong statement. A
 * batch therefore reads prepare results first, then statement results, then the pipeline sync.
 * Single-row and batch reads hold a server error back until that null is consumed, which keeps the
 * connection usable. A result out of sequence marks the connection broken before its lease is
 * released, so the pool discards it.
 */
#include "pg/query.h"

namespace hopgate::pg {
namespace {

base::Error protocolError(Conn& c, std::string_view what) {
  c.MarkBroken();
  return base::MakeError(base::Errc::kUnavailable, std::string(what));
}

}  // namespace

// ---- Rows ----

namespace {
constexpr const char* kCursorName = "hg_rows";
}  // namespace

// Callers build the error from lease_ or its result before this releases the lease. With done_
// set, later Next calls return false without touching the connection.
base::Result<bool> Rows::fail(base::Error e) {
  done_ = true;
  res_.reset();
  lease_.Release();
  return base::unexpected(std::move(e));
}

void Rows::take(ResultPtr r) {
  res_ = std::move(r);
  idx_ = 0;
  rows_ = PQntuples(res_.get());
  cols_ = PQnfields(res_.get());
  types_.resize(static_cast<size_t>(cols_));
  for (int c = 0; c < cols_; ++c) types_[static_cast<size_t>(c)] = PQftype(res_.get(), c);
}

base::Result<bool> Rows::Next() {
  if (done_) return false;
  return chunk_ > 0 ? nextChunk() : nextSingle();
}

base::Result<bool> Rows::nextSingle() {
  res_.reset();
  auto r = lease_->Next(stop_);
  if (!r) return fail(r.error());
  if (*r == nullptr) return fail(protocolError(*lease_, "query ended without a result"));
  const ExecStatusType st = PQresultStatus(r->get());
  if (st == PGRES_SINGLE_TUPLE) {
    take(std::move(*r));
    return true;
  }
  // In single-row mode the rows are followed by an empty PGRES_TUPLES_OK result, so any other
  // status here is an error.
  std::optional<base::Error> err;
  if (st != PGRES_TUPLES_OK) err = ResultError(r->get());
  // The query's results end with a null result; the connection is idle after it.
  auto end = lease_->Next(stop_);
  if (!end) return fail(end.error());
  if (*end != nullptr) return fail(protocolError(*lease_, "unexpected result after the last row"));
  done_ = true;
  lease_.Release();
  if (err) return base::unexpected(*err);
  return false;
}

base::Result<void> Rows::sendFetch() {
  const std::string fetch = "FETCH FORWARD " + std::to_string(chunk_) + " FROM " + kCursorName;
  PGconn* c = lease_->raw();
  // Without a sync, the server may hold back its output in pipeline mode; the flush request makes
  // it send this chunk while the transaction stays open.
  if (!PQsendQueryParams(c, fetch.c_str(), 0, nullptr, nullptr, nullptr, nullptr, static_cast<int>(format_)) ||
      !PQsendFlushRequest(c)) {
    return base::unexpected(lease_->Fail());
  }
  ++in_flight_;
  return lease_->Flush(stop_);
}

base::Result<bool> Rows::nextChunk() {
  if (res_ != nullptr && idx_ + 1 < rows_) {
    ++idx_;
    return true;
  }
  res_.reset();
  // No FETCH is outstanding, so the cursor is exhausted and the transaction can be committed.
  if (in_flight_ == 0) {
    auto f = finishChunked();
    if (!f) return fail(f.error());
    done_ = true;
    lease_.Release();
    return false;
  }
  auto r = lease_->Next(stop_);
  if (!r) return fail(r.error());
  if (*r == nullptr) return fail(protocolError(*lease_, "missing FETCH result"));
  --in_flight_;
  if (PQresultStatus(r->get()) != PGRES_TUPLES_OK) {
    // The transaction is aborted and results up to the next sync are skipped: discard.
    lease_->MarkBroken();
    return fail(ResultError(r->get()));
  }
  auto end = lease_->Next(stop_);
  if (!end) return fail(end.error());
  if (*end != nullptr) return fail(protocolError(*lease_, "unexpected FETCH result"));
  const int n = PQntuples(r->get());
  // With chunk_ 100 and 250 rows, the chunks hold 100, 100 and 50 rows, and the 50 stops further
  // FETCHes. With 200 rows it takes an empty third chunk to show the end.
  if (n < chunk_) {
    last_sent_ = true;
  } else if (!last_sent_) {
    auto s = sendFetch();
    if (!s) return fail(s.error());
  }
  take(std::move(*r));
  // An empty chunk has already set last_sent_, so this recursion sends nothing more: it reads the
  // FETCHes still in flight, then commits.
  if (n == 0) return nextChunk();
  return true;
}

base::Result<void> Rows::finishChunked() {
  PGconn* c = lease_->raw();
  // Three results follow: COMMIT's own, its terminating null and the sync, which has no null after
  // it. All must be read before pipeline mode can be left.
  if (!PQsendQueryParams(c, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) || !PQpipelineSync(c)) {
    return base::unexpected(lease_->Fail());
  }
  auto r = lease_->Next(stop_);
  if (!r) return base::unexpected(r.error());
  if (*r == nullptr || PQresultStatus(r->get()) != PGRES_COMMAND_OK) {
    return base::unexpected(protocolError(*lease_, "cursor transaction did not commit"));
  }
  auto end = lease_->Next(stop_);
  if (!end) return base::unexpected(end.error());
  auto sync = lease_->Next(stop_);
  if (!sync) return base::unexpected(sync.error());
  if (*end != nullptr || *sync == nullptr || PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC) {
    return base::unexpected(protocolError(*lease_, "missing pipeline synchronisation"));
  }
  if (PQexitPipelineMode(c) != 1) return base::unexpected(lease_->Fail("cannot leave pipeline mode"));
  return {};
}

void Rows::Close() {
  // Unread rows are still on their way; the connection cannot serve anyone before they are read.
  if (!done_ && lease_) lease_->MarkBroken();
  done_ = true;
  res_.reset();
  lease_.Release();
}

// ---- Batch ----

void Batch::Queue(std::string_view sql, std::initializer_list<Arg> args) {
  // Equal texts share one entry: queuing A, B, A stores two texts and items with indexes 0, 1, 0.
  uint32_t idx = 0;
  while (idx < sqls_.size() && sqls_[idx] != sql) ++idx;
  if (idx == sqls_.size()) sqls_.emplace_back(sql);
  items_.push_back(Item{idx, static_cast<uint32_t>(args_.size()), static_cast<uint32_t>(args.size())});
  for (const Arg& a : args) {
    if (!a) {
      args_.push_back(ArgRef{-1});
      continue;
    }
    // Offsets stay valid when bytes_ reallocates, where pointers would not. Arguments "ab", NULL,
    // "c" get offsets 0, -1 and 3.
    args_.push_back(ArgRef{static_cast<int64_t>(bytes_.size())});
    bytes_.append(*a);
    bytes_.push_back('\0');  // libpq reads text parameters as C strings
  }
}

// ---- BatchResults ----

base::Result<void> BatchResults::readPrepares() {
  // Set before reading, so that a failed prepare is not read a second time by a later Next or
  // Close.
  prepared_read_ = true;
  std::optional<base::Error> first;
  for (const auto& [sql, name] : preparing_) {
    auto r = lease_->Next(stop_);
    if (!r) return base::unexpected(r.error());
    if (*r == nullptr) return base::unexpected(protocolError(*lease_, "missing prepare result"));
    if (PQresultStatus(r->get()) == PGRES_COMMAND_OK) {
      lease_->Prepared().emplace(sql, name);
    } else if (!first) {
      // After one failure the server skips the remaining prepares, so only the first error tells
      // the cause. The loop still goes on, to consume their results.
      first = ResultError(r->get());
    }
    auto end = lease_->Next(stop_);
    if (!end) return base::unexpected(end.error());
    if (*end != nullptr) return base::unexpected(protocolError(*lease_, "unexpected prepare result"));
  }
  if (first) return base::unexpected(*first);
  return {};
}

base::Result<void> BatchResults::readOne() {
  // Counted down before the read, so a failing statement is also used up and the draining loop in
  // Close comes to an end.
  --left_;
  auto r = lease_->Next(stop_);
  if (!r) return base::unexpected(r.error());
  if (*r == nullptr) return base::unexpected(protocolError(*lease_, "missing statement result"));
  std::optional<base::Error> err;
  switch (PQresultStatus(r->get())) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
      break;
    case PGRES_PIPELINE_ABORTED:
      err = base::MakeError("statement skipped: an earlier statement of the batch failed");
      break;
    default:
      err = ResultError(r->get());
  }
  auto end = lease_->Next(stop_);
  if (!end) return base::unexpected(end.error());
  if (*end != nullptr) return base::unexpected(protocolError(*lease_, "unexpected statement result"));
  if (err) return base::unexpected(*err);
  return {};
}

base::Result<void> BatchResults::Next() {
  if (!lease_) return base::unexpected(base::MakeError(base::Errc::kUnavailable, "batch closed"));
  if (!prepared_read_) {
    auto p = readPrepares();
    if (!p) {
      // A server error leaves the connection in step, so the lease stays and later calls report
      // the statements as skipped. A broken one is given up at once, and later calls return "batch
      // closed".
      if (lease_->Broken()) lease_.Release();
      return p;
    }
  }
  if (left_ == 0) return base::unexpected(base::MakeError("no more batch results"));
  auto r = readOne();
  if (!r && lease_->Broken()) lease_.Release();
  return r;
}

base::Result<void> BatchResults::Close() {
  if (!lease_) return {};
  base::Result<void> first;
  auto note = [&](base::Result<void> r) {
    // A default Result<void> is a success, so first is overwritten only until it holds an error.
    if (!r && first) first = std::move(r);
  };
  if (!prepared_read_ && !lease_->Broken()) note(readPrepares());
  while (left_ > 0 && !lease_->Broken()) note(readOne());
  // The sync result comes after the last statement even when the batch failed; reading it and
  // leaving pipeline mode makes the connection fit for ordinary queries again.
  if (!lease_->Broken()) {
    auto r = lease_->Next(stop_);
    if (!r) {
      note(base::unexpected(r.error()));
    } else if (*r == nullptr || PQresultStatus(r->get()) != PGRES_PIPELINE_SYNC) {
      note(base::unexpected(protocolError(*lease_, "missing pipeline synchronisation")));
    } else if (PQexitPipelineMode(lease_->raw()) != 1) {
      note(base::unexpected(lease_->Fail("cannot leave pipeline mode")));
    }
  }
  lease_.Release();
  return first;
}

// ---- Subscription ----

Subscription::~Subscription() {
  if (lease_) lease_->MarkBroken();
  lease_.Release();
}

// The stop is given per call, unlike in Rows and BatchResults, which keep the one they were built
// with.
base::Result<Notification> Subscription::Wait(const base::Stop& stop) {
  if (!lease_) return base::unexpected(base::MakeError(base::Errc::kUnavailable, "subscription ended"));
  return lease_->WaitNotification(stop);
}

}  // namespace hopgate::pg
