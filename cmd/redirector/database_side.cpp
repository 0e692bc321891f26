#include "redirector/database_side.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "redirector/loops.h"
#include "spool/counts.h"
#include "snapshot/snapshot.h"

namespace hopgate::redirector {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSpoolCap = 64 << 20;
// The schema step and the initial pass each end as a failure after this long: a lock wait (an
// open transaction holding redirections or meta) or a server that accepts connections and never
// answers must not keep the listeners from opening and the snapshot from being served. Together
// with the default connect timeout the service serves within about 20 seconds whatever the
// database does; the loops pick the database up later.
constexpr auto kStartupStepTime = 10s;
// The initial pass has no bound on its length, which grows with the table: it ends as a failure
// only when the database has given nothing (connection, version, rows) for this long.
constexpr auto kStartupSilence = 10s;
constexpr auto kSilenceCheckEvery = 250ms;

// Runs f(bounded) where `bounded` ends as a deadline would once progress() has not changed for
// `silence`.
template <class F>
auto WhileProgressing(const base::Stop& stop, const std::function<uint64_t()>& progress,
                      std::chrono::nanoseconds silence, F&& f) {
  const base::Stop bounded = stop.Child();
  const base::Stop finished = base::Stop::NewRoot();
  std::thread watch([&] {
    uint64_t last = progress();
    auto since = std::chrono::steady_clock::now();
    while (!finished.WaitFor(kSilenceCheckEvery)) {
      const uint64_t now = progress();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= silence) {
        bounded.Expire();
        return;
      }
    }
  });
  auto r = f(bounded);
  finished.Cancel();
  watch.join();
  return r;
}

// The Store as the reloader's source. The store does not know the reload module; this keeps it so.
class StoreSource final : public reload::Source {
 public:
  StoreSource(store::Store& s, metrics::Figures& figures, bool change_log)
      : s_(s), figures_(figures), change_log_(change_log) {}
  base::Result<rmap::Loaded> LoadMap(const base::Stop& stop, const rmap::Map* base, size_t max_listed) override {
    base::Result<rmap::Loaded> r = s_.LoadMap(stop, base, max_listed, change_log_);
    ReportContact(figures_, r);
    return r;
  }
  base::Result<rmap::Loaded> LoadChanges(const base::Stop& stop, const rmap::Map& held, size_t max_listed) override {
    base::Result<rmap::Loaded> r = s_.LoadChanges(stop, held, max_listed);
    ReportContact(figures_, r);
    return r;
  }
  base::Result<int64_t> Version(const base::Stop& stop) override {
    base::Result<int64_t> r = s_.Version(stop);
    ReportContact(figures_, r);
    return r;
  }

 private:
  store::Store& s_;
  metrics::Figures& figures_;
  const bool change_log_;
};

// A reload pass's report as figures.
void ReportPass(metrics::Figures& figures, const reload::PassReport& p) {
  using reload::Outcome;
  figures.Pass(p.outcome == Outcome::kLoaded    ? metrics::PassOutcome::kLoaded
               : p.outcome == Outcome::kSkipped ? metrics::PassOutcome::kSkipped
                                                : metrics::PassOutcome::kFailed,
               p.took, p.database, p.matched);
  if (p.outcome == Outcome::kLoaded) {
    figures.Loaded(p.kind == reload::Kind::kFull ? metrics::PassKind::kFull : metrics::PassKind::kIncremental,
                   p.rows);
  }
}

// The Store as the sink of the buffer and of the spool's drain, reporting the rows it writes.
// An empty write sends nothing to the database, so it tells nothing about it either.
class StoreSink final : public tracking::Sink {
 public:
  StoreSink(store::Store& s, metrics::Figures& figures) : s_(s), figures_(figures) {}
  base::Result<void> FlushCounters(const base::Stop& stop, const tracking::Counters& counters) override {
    base::Result<void> r = s_.FlushCounters(stop, counters);
    if (!counters.empty()) report(r, metrics::Table::kClickCounters, counters.size());
    return r;
  }
  base::Result<void> InsertEvents(const base::Stop& stop, const std::vector<tracking::Hit>& events) override {
    base::Result<void> r = s_.InsertEvents(stop, events);
    if (!events.empty()) report(r, metrics::Table::kClickEvents, events.size());
    return r;
  }

 private:
  void report(const base::Result<void>& r, metrics::Table table, size_t rows) {
    ReportContact(figures_, r);
    if (r) figures_.Written(table, static_cast<int64_t>(rows));
  }
  store::Store& s_;
  metrics::Figures& figures_;
};

}  // namespace

DatabaseSide::DatabaseSide(const config::Config& cfg, const base::Stop& root, rmap::Holder& holder,
                           logging::Logger& log, metrics::Figures& figures)
    : root_(root),
      log_(log),
      counts_path_(spool::CountsPath(cfg.SpoolPath)),
      spool_(spool::Open(cfg.SpoolPath, kSpoolCap)) {
  // A stop that died while it saved the counts left its temporary file; nothing else removes it.
  (void)spool::RemoveStaleCountsTemps(counts_path_);
  // What libpq would print on standard error goes into the log as records.
  base::Result<std::unique_ptr<store::Store>> st = store::New(root_, cfg.PGConnURI, [&log](const pg::Notice& n) {
    if (!n.passfile.empty()) {
      log.Warn("password file ignored", {{"file", n.passfile}, {"err", n.text}});
    } else {
      log.Warn("postgres notice", {{"severity", n.severity}, {"notice", n.text}});
    }
  });
  if (!st) {
    log.Warn("pg pool init failed; serving from snapshot only", {{"err", st.error()}});
    unrecorded_ = std::make_unique<tracking::Unrecorded>();
    return;
  }
  store_ = std::move(*st);
  base::Result<void> schema = store_->ApplySchema(root_.WithTimeout(kStartupStepTime));
  ReportContact(figures, schema);
  if (!schema) log.Warn("apply schema", {{"err", schema.error()}});
  const bool change_log = cfg.Ext.MapChangeLog;
  if (change_log) {
    // After the specified schema, never inside it: a role that may not create objects still has
    // the schema applied by its owner, and a failure here leaves the specified text applied.
    base::Result<void> log_schema = store_->ApplyChangeLog(root_.WithTimeout(kStartupStepTime));
    ReportContact(figures, log_schema);
    if (!log_schema) log.Warn("apply change log", {{"err", log_schema.error()}});
  }
  source_ = std::make_unique<StoreSource>(*store_, figures, change_log);
  sink_ = std::make_unique<StoreSink>(*store_, figures);
  buffer_ = tracking::NewBuffer(*sink_, spool_.get());
  restorePendingCounts();
  reload::Persist persist;
  if (change_log) {
    keeper_ = std::make_unique<snapshot::Keeper>(cfg.SnapshotPath, holder.Current(), log);
    persist = [keeper = keeper_.get()](const std::shared_ptr<const rmap::Map>& m, int64_t from,
                                       const rmap::Delta& delta) { return keeper->Record(m, from, delta); };
  } else {
    persist = [path = cfg.SnapshotPath](const std::shared_ptr<const rmap::Map>& m, int64_t, const rmap::Delta&) {
      return snapshot::Write(path, *m);
    };
  }
  reloader_ = reload::NewReloader(
      *source_, holder, std::move(persist), log,
      reload::Options{.incremental = change_log,
                      .report = [&figures](const reload::PassReport& p) { ReportPass(figures, p); }});
  base::Result<bool> initial = WhileProgressing(
      root_, [st = store_.get()] { return st->Progress(); }, kStartupSilence,
      [&](const base::Stop& bounded) { return reloader_->Once(bounded); });
  if (!initial) log.Warn("initial reload", {{"err", initial.error()}});

  const DebounceTimes debounce = change_log ? kIncrementalDebounce : DebounceTimes{};
  loops_.emplace_back([this, &log, &figures, debounce] {
    listenLoop(root_, *store_, *reloader_, log, figures, debounce);
  });
  if (change_log) loops_.emplace_back([this, &log] { pruneLoop(root_, *store_, log); });
  loops_.emplace_back([this, &log, every = cfg.ReconcileEvery] {
    reconcileLoop(root_, *reloader_, every, log);
  });
  loops_.emplace_back([this, &log, &figures, every = cfg.CounterFlushEvery] {
    flushLoop(root_, *buffer_, *spool_, *sink_, every, log, figures);
  });
}

DatabaseSide::~DatabaseSide() {
  // The change feed holds a pooled connection until the stop signal cancels its wait, and the
  // pool's Close waits for every borrowed connection: the loops must be stopped and gone first.
  root_.Cancel();
  for (std::jthread& t : loops_) t.join();
  // The snapshot is written whole once more, so that the next start reads no journal.
  if (keeper_) keeper_->Close();
  if (store_) store_->Close();
  // Events the final flushes could neither write nor spool are not lost without a trace.
  if (store_) ReportSpoolDrops(*spool_, log_);
  if (buffer_) savePendingCounts();
  spool_->Close();
}

void DatabaseSide::restorePendingCounts() {
  base::Result<tracking::Counters> counts = spool::LoadCounts(counts_path_);
  if (!counts) {
    if (base::IsNotExist(counts.error())) return;
    // A file that cannot be read must not keep the service from starting, nor be read again at
    // every start: it is kept aside for a person to look at.
    const std::string aside = counts_path_ + ".bad-" + std::to_string(::time(nullptr));
    const std::string moved = ::rename(counts_path_.c_str(), aside.c_str()) == 0 ? aside : "";
    log_.Warn("pending counts unreadable", {{"err", counts.error()}, {"moved_to", moved}});
    return;
  }
  // Removed before the counts are served from the buffer, so that a count is written once: a
  // second start cannot add the same file again.
  if (::unlink(counts_path_.c_str()) != 0) {
    log_.Warn("pending counts unreadable",
              {{"err", base::ErrnoError(errno, "remove " + counts_path_)}, {"moved_to", ""}});
    return;
  }
  const Tally t = tally(*counts);
  buffer_->AddCounters(std::move(*counts));
  log_.Info("pending counts restored", {{"codes", t.codes}, {"clicks", t.clicks}});
}

void DatabaseSide::savePendingCounts() {
  const tracking::Counters counts = buffer_->TakeCounters();
  const Tally t = tally(counts);
  if (t.clicks == 0) return;
  if (base::Result<void> r = spool::SaveCounts(counts_path_, counts); !r) {
    log_.Warn("pending counts lost", {{"clicks", t.clicks}, {"err", r.error()}});
    return;
  }
  log_.Warn("pending counts saved", {{"codes", t.codes}, {"clicks", t.clicks}});
}

DatabaseSide::Tally DatabaseSide::tally(const tracking::Counters& counts) {
  Tally t;
  for (const auto& [code, n] : counts) {
    if (n <= 0) continue;
    ++t.codes;
    t.clicks += n;
  }
  return t;
}

}  // namespace hopgate::redirector
