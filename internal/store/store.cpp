#include "store/store.h"

#include <deque>
#include <limits>
#include <string>

#include "base/number.h"
#include "base/utf8.h"
#include "netaddr/netaddr.h"

namespace hopgate::store {
namespace {

constexpr const char* kVersionSQL = "SELECT version FROM meta WHERE id = true";
constexpr const char* kLoadMapSQL =
    "SELECT code, target_url, expires_at, coalesce(fallback_url,''), tracking FROM redirections";
constexpr const char* kFlushSQL =
    "INSERT INTO click_counters(code, day, count) VALUES ($1, CURRENT_DATE, $2)\n\t\t\t ON CONFLICT (code, day) "
    "DO UPDATE SET count = click_counters.count + EXCLUDED.count";
constexpr const char* kEventSQL =
    "INSERT INTO click_events(code, ts, ip, user_agent, referrer, country_code)\n\t\t\t VALUES ($1,$2,$3,$4,$5,$6)";
constexpr const char* kListenSQL = "LISTEN redirections_changed";

// MAP_CHANGE_LOG only. The log's mark of one version.
constexpr const char* kStampSQL = "SELECT stamp FROM hopgate_changes WHERE version = $1::bigint";
// One statement, so one snapshot: the version, its mark, whether the log proves that it lists
// every change after $1 (the mark of $1 is $2, and every version in between has a row that lists
// its codes), and then, only when it does, the current row of every code listed (NULL columns for
// a code whose row is gone).
constexpr const char* kChangesSQL = R"sql(WITH h AS (
    SELECT m.version AS v,
           (SELECT c.stamp FROM hopgate_changes c WHERE c.version = m.version) AS stamp,
           coalesce((SELECT c.stamp FROM hopgate_changes c WHERE c.version = $1::bigint) = $2::bigint, false)
             AND (SELECT count(*) FROM hopgate_changes c
                  WHERE c.version > $1::bigint AND c.version <= m.version AND c.codes IS NOT NULL)
                 = m.version - $1::bigint AS covered
    FROM meta m WHERE m.id = true
), c AS (
    SELECT DISTINCT u.code FROM h, hopgate_changes l, unnest(l.codes) AS u(code)
    WHERE h.covered AND l.version > $1::bigint AND l.version <= h.v
)
SELECT h.v, h.stamp, h.covered, c.code, r.target_url, r.expires_at, coalesce(r.fallback_url, ''), r.tracking
FROM h LEFT JOIN c ON true LEFT JOIN redirections r ON r.code = c.code)sql";
// At most one instance prunes at a time: the others find the advisory lock taken. The newest row
// stays, so that a map read at the current version keeps its mark.
constexpr const char* kPruneSQL = R"sql(WITH lock AS (SELECT pg_try_advisory_xact_lock(7317056119252633) AS got),
     newest AS (SELECT max(version) AS v FROM hopgate_changes),
     gone AS (
    DELETE FROM hopgate_changes c USING lock, newest
    WHERE lock.got AND c.version < newest.v
      AND (c.at < now() - $1::interval OR c.version <= newest.v - $2::bigint)
    RETURNING 1)
SELECT count(*) FROM gone)sql";
// SQLSTATEs that say the change log's objects are missing: undefined table, column, function.
constexpr std::string_view kMissingStates[] = {"(SQLSTATE 42P01)", "(SQLSTATE 42703)", "(SQLSTATE 42883)"};
// Rows between two reports of progress.
constexpr uint64_t kProgressEvery = 1024;

// Rows per FETCH of the redirect query. Measured on 1,000,000 rows: one result per chunk takes
// about a fifth less client CPU than libpq's single-row mode (one result per row); 1,000 to
// 4,096 rows per chunk are equally fast, 16,384 slightly slower.
constexpr int kLoadChunk = 4096;

// Type oids (pg_type.h is a server header).
constexpr Oid kBool = 16, kInt2 = 21, kInt4 = 23, kInt8 = 20;
constexpr Oid kText = 25, kVarchar = 1043, kBpchar = 1042, kName = 19;
constexpr Oid kTimestamp = 1114, kTimestamptz = 1184;

// Seconds from 1970-01-01 to PostgreSQL's epoch 2000-01-01 (UTC).
constexpr int64_t kPgEpochUnix = 946684800;

constexpr const char* kColumns[] = {"code", "target_url", "expires_at", "fallback_url", "tracking"};

base::Error columnError(int col, std::string_view what) {
  std::string t = "column ";
  t += col < 5 ? kColumns[col] : kColumns[(col - 3) % 5];
  t += ": ";
  t += what;
  return base::MakeError(std::move(t));
}

uint64_t bigEndian(std::string_view b) {
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// A binary integer column of any width as int64.
base::Result<int64_t> readInt(const pg::Rows& rows, int col) {
  std::string_view b = rows.Bytes(col);
  const Oid t = rows.Type(col);
  if ((t == kInt8 && b.size() == 8) || (t == kInt4 && b.size() == 4) || (t == kInt2 && b.size() == 2)) {
    uint64_t u = bigEndian(b);
    // Sign-extend the narrower widths.
    const unsigned shift = 64 - 8 * static_cast<unsigned>(b.size());
    return static_cast<int64_t>(u << shift) >> shift;
  }
  return base::unexpected(base::MakeError("cannot read column of type oid " + std::to_string(t) + " as int64"));
}

base::Result<std::string_view> readText(const pg::Rows& rows, int col) {
  const Oid t = rows.Type(col);
  if (t != kText && t != kVarchar && t != kBpchar && t != kName) {
    return base::unexpected(columnError(col, "unsupported type oid " + std::to_string(t)));
  }
  // A NULL reads as empty bytes: only an empty value needs the second look.
  const std::string_view v = rows.Bytes(col);
  if (v.empty() && rows.IsNull(col)) return base::unexpected(columnError(col, "unexpected NULL"));
  return v;
}

// A binary timestamp: microseconds since 2000-01-01 UTC; the extremes stand for ±infinity.
base::Result<std::optional<base::Instant>> readExpiry(const pg::Rows& rows, int col) {
  if (rows.IsNull(col)) return std::nullopt;
  const Oid t = rows.Type(col);
  std::string_view b = rows.Bytes(col);
  if ((t != kTimestamptz && t != kTimestamp) || b.size() != 8) {
    return base::unexpected(columnError(col, "unsupported type oid " + std::to_string(t)));
  }
  const auto us = static_cast<int64_t>(bigEndian(b));
  if (us == std::numeric_limits<int64_t>::max() || us == std::numeric_limits<int64_t>::min()) {
    return base::unexpected(columnError(col, "infinite timestamp cannot be an expiry instant"));
  }
  int64_t sec = us / 1000000;
  int64_t rem = us % 1000000;
  if (rem < 0) {
    rem += 1000000;
    --sec;
  }
  return base::Instant::FromUnix(sec + kPgEpochUnix, static_cast<int32_t>(rem * 1000), base::Instant::Zone::kLocal);
}

base::Error noRows() { return base::MakeError("no rows in result set"); }

bool missingObject(const base::Error& e) {
  for (std::string_view st : kMissingStates) {
    if (e.text.find(st) != std::string::npos) return true;
  }
  return false;
}

// The redirect columns from `first` on: code, target, expiry, fallback, tracking.
struct Row {
  std::string_view code;
  rmap::Entry entry;
};
base::Result<Row> readRow(const pg::Rows& rows, int first) {
  Row r;
  HG_ASSIGN_OR_RETURN(r.code, readText(rows, first));
  HG_ASSIGN_OR_RETURN(r.entry.Target, readText(rows, first + 1));
  HG_ASSIGN_OR_RETURN(r.entry.ExpiresAt, readExpiry(rows, first + 2));
  HG_ASSIGN_OR_RETURN(r.entry.Fallback, readText(rows, first + 3));
  HG_ASSIGN_OR_RETURN(r.entry.Tracking, readText(rows, first + 4));
  return r;
}

// Reads every result of a sent batch, returning the first error; the batch is closed on every path.
base::Result<void> finish(pg::BatchResults& br, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto r = br.Next();
    if (!r) {
      (void)br.Close();
      return r;
    }
  }
  return br.Close();
}

}  // namespace

std::optional<int64_t> ParsePayload(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r' || s[0] == '\v' ||
                        s[0] == '\f')) {
    s.remove_prefix(1);
  }
  base::Result<int64_t> v = base::ParseInt(s.substr(0, base::ScanInt(s)));
  if (!v) return std::nullopt;
  return *v;
}

base::Result<std::unique_ptr<Store>> New(const base::Stop& stop, std::string_view conn_string,
                                         pg::NoticeSink notices) {
  HG_ASSIGN_OR_RETURN(std::unique_ptr<pg::Pool> pool, pg::Pool::New(stop, conn_string, std::move(notices)));
  return std::unique_ptr<Store>(new Store(std::move(pool)));
}

Store::~Store() { Close(); }

void Store::Close() { pool_->Close(); }

base::Result<void> Store::ApplySchema(const base::Stop& stop) { return pool_->Exec(stop, kSchema); }

base::Result<int64_t> Store::Version(const base::Stop& stop) {
  HG_ASSIGN_OR_RETURN(pg::Rows rows, pool_->Query(stop, kVersionSQL, pg::Format::kBinary));
  HG_ASSIGN_OR_RETURN(const bool more, rows.Next());
  if (!more) return base::unexpected(noRows());
  if (rows.Columns() != 1 || rows.IsNull(0)) return base::unexpected(base::MakeError("version: expected one non-NULL column"));
  HG_ASSIGN_OR_RETURN(const int64_t v, readInt(rows, 0));
  // Read to the end so the connection goes back to the pool rather than being discarded.
  HG_RETURN_IF_ERROR(rows.Next());
  return v;
}

base::Result<rmap::Map> Store::LoadMap(const base::Stop& stop) {
  HG_ASSIGN_OR_RETURN(rmap::Loaded l, LoadMap(stop, nullptr, 0, false));
  return std::move(l.map);
}

base::Result<rmap::Loaded> Store::LoadMap(const base::Stop& stop, const rmap::Map* base, size_t max_listed,
                                          bool stamp) {
  HG_ASSIGN_OR_RETURN(const int64_t version, Version(stop));
  progress_.fetch_add(1, std::memory_order_relaxed);
  int64_t log_stamp = 0;
  if (stamp) {
    base::Result<pg::Rows> rows = pool_->Query(stop, kStampSQL, {std::to_string(version)}, pg::Format::kBinary);
    base::Result<bool> more = rows ? rows->Next() : base::unexpected(rows.error());
    if (more && *more && rows->Columns() == 1 && !rows->IsNull(0)) {
      HG_ASSIGN_OR_RETURN(log_stamp, readInt(*rows, 0));
      more = rows->Next();
    }
    // A log that is missing (not applied, or dropped) leaves the map without a mark.
    if (!more && !missingObject(more.error())) return base::unexpected(std::move(more.error()));
  }
  HG_ASSIGN_OR_RETURN(pg::Rows rows, pool_->QueryChunked(stop, kLoadMapSQL, kLoadChunk, pg::Format::kBinary));
  // Growing the index one doubling at a time re-hashes every code from scattered memory; sized
  // up front from the last load, building the map costs about a fifth less.
  const size_t hint = size_hint_.load(std::memory_order_relaxed);
  // With the change log on, the next pass reads changes, not the whole table: the map keeps no
  // row order for it.
  rmap::Patch patch(base, rmap::Patch::Rows::kWholeTable, max_listed, hint > 0 ? hint + hint / 16 + 16 : 0,
                    /*keep_order=*/!stamp);
  rmap::Loaded out;
  constexpr int kBurst = rmap::Patch::kBurst;
  for (;;) {
    HG_ASSIGN_OR_RETURN(const bool more, rows.Next());
    if (!more) break;
    if (rows.Columns() != 5) return base::unexpected(base::MakeError("redirect query: expected 5 columns"));
    // Comparing a row with the base map's entry is two cache misses (index line, record) at a
    // random place in a map of hundreds of MB: requested a burst of rows ahead, they overlap.
    if (out.rows % kBurst == 0 && rows.Ahead() >= 3 * kBurst - 1) {
      std::string_view ahead[kBurst];
      for (int k = 0; k < kBurst; ++k) ahead[k] = rows.BytesAhead(2 * kBurst + k, 0);
      patch.Prefetch(ahead);
    }
    HG_ASSIGN_OR_RETURN(const Row row, readRow(rows, 0));
    patch.Put(row.code, row.entry);
    if (++out.rows % kProgressEvery == 0) progress_.fetch_add(1, std::memory_order_relaxed);
  }
  out.map = patch.Finish(&out.delta);
  out.map.Version = out.version = version;
  out.map.LogStamp = log_stamp;
  size_hint_.store(out.map.size(), std::memory_order_relaxed);
  return out;
}

base::Result<rmap::Loaded> Store::LoadChanges(const base::Stop& stop, const rmap::Map& held, size_t max_listed) {
  rmap::Loaded out;
  base::Result<pg::Rows> rows = pool_->Query(
      stop, kChangesSQL, {std::to_string(held.Version), std::to_string(held.LogStamp)}, pg::Format::kBinary);
  if (!rows) {
    if (!missingObject(rows.error())) return base::unexpected(std::move(rows.error()));
    out.covered = false;
    HG_ASSIGN_OR_RETURN(out.version, Version(stop));
    return out;
  }
  std::optional<rmap::Patch> patch;
  int64_t stamp = 0;
  for (bool first = true;; first = false) {
    base::Result<bool> more = rows->Next();
    if (!more) {
      // The log's objects went missing since the statement was prepared.
      if (!missingObject(more.error())) return base::unexpected(std::move(more.error()));
      out.covered = false;
      HG_ASSIGN_OR_RETURN(out.version, Version(stop));
      return out;
    }
    if (!*more) {
      if (first) return base::unexpected(noRows());
      break;
    }
    if (rows->Columns() != 8) return base::unexpected(base::MakeError("change query: expected 8 columns"));
    if (first) {
      if (rows->IsNull(0) || rows->IsNull(2) || rows->Type(2) != kBool || rows->Bytes(2).size() != 1) {
        return base::unexpected(base::MakeError("change query: malformed head"));
      }
      HG_ASSIGN_OR_RETURN(out.version, readInt(*rows, 0));
      if (!rows->IsNull(1)) {
        HG_ASSIGN_OR_RETURN(stamp, readInt(*rows, 1));
      }
      out.covered = rows->Bytes(2)[0] != 0 && out.version > held.Version;
      if (out.covered) patch.emplace(&held, rmap::Patch::Rows::kChanges, max_listed);
    }
    if (!out.covered || rows->IsNull(3)) continue;
    if (++out.rows % kProgressEvery == 0) progress_.fetch_add(1, std::memory_order_relaxed);
    if (rows->IsNull(4)) {
      HG_ASSIGN_OR_RETURN(const std::string_view code, readText(*rows, 3));
      patch->Erase(code);
      continue;
    }
    HG_ASSIGN_OR_RETURN(const Row row, readRow(*rows, 3));
    patch->Put(row.code, row.entry);
  }
  progress_.fetch_add(1, std::memory_order_relaxed);
  if (out.covered) {
    out.map = patch->Finish(&out.delta);
    out.map.Version = out.version;
    out.map.LogStamp = stamp;
  }
  return out;
}

base::Result<void> Store::ApplyChangeLog(const base::Stop& stop) { return pool_->Exec(stop, kChangeLogSchema); }

base::Result<int64_t> Store::PruneChangeLog(const base::Stop& stop, std::chrono::seconds keep_for, int64_t keep_most) {
  HG_ASSIGN_OR_RETURN(pg::Rows rows,
                      pool_->Query(stop, kPruneSQL,
                                   {std::to_string(keep_for.count()) + " seconds", std::to_string(keep_most)},
                                   pg::Format::kBinary));
  HG_ASSIGN_OR_RETURN(const bool more, rows.Next());
  if (!more || rows.Columns() != 1 || rows.IsNull(0)) return base::unexpected(base::MakeError("prune: expected a count"));
  HG_ASSIGN_OR_RETURN(const int64_t n, readInt(rows, 0));
  HG_RETURN_IF_ERROR(rows.Next());
  return n;
}

base::Result<void> Store::FlushCounters(const base::Stop& stop, const tracking::Counters& counters) {
  if (counters.empty()) return {};
  pg::Batch b;
  for (const auto& [code, n] : counters) {
    const std::string count = std::to_string(n);
    b.Queue(kFlushSQL, {code, count});
  }
  HG_ASSIGN_OR_RETURN(pg::BatchResults br, pool_->SendBatch(stop, b));
  return finish(br, b.size());
}

base::Result<void> Store::InsertEvents(const base::Stop& stop, const std::vector<tracking::Hit>& hits) {
  if (hits.empty()) return {};
  pg::Batch b;
  std::string ts;
  // Header values may hold bytes that are not UTF-8, which the database refuses, and one refused
  // row fails the whole batch: such texts go in with U+FFFD in place of each bad byte, as the
  // spool file writes them.
  std::deque<std::string> fixed;  // stable addresses while the arguments are queued
  auto text = [&fixed](const std::string& s) -> std::string_view {
    if (base::ValidUTF8(s)) return s;
    fixed.push_back(base::ToValidUTF8(s));
    return fixed.back();
  };
  for (const auto& h : hits) {
    ts.clear();
    // In UTC: an offset with a seconds part would otherwise be written truncated.
    h.Time.In(base::Instant::Zone::kUTC).AppendRFC3339(ts);
    b.Queue(kEventSQL, {text(h.Code), ts, netaddr::ParseAddr(h.IP) ? pg::Arg(h.IP) : std::nullopt, text(h.UserAgent),
                        text(h.Referrer), h.Country.empty() ? std::nullopt : pg::Arg(text(h.Country))});
  }
  HG_ASSIGN_OR_RETURN(pg::BatchResults br, pool_->SendBatch(stop, b));
  return finish(br, b.size());
}

base::Result<std::unique_ptr<pg::Subscription>> Store::Subscribe(const base::Stop& stop) {
  return pool_->Listen(stop, kListenSQL);
}

}  // namespace hopgate::store
