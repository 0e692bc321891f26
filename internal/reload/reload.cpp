#include "reload/reload.h"

#include <algorithm>

namespace hopgate::reload {
namespace {

using Clock = std::chrono::steady_clock;

// A pass's delta lists at most this share of the map's codes (or kMinListed): a change larger
// than that costs a full snapshot write anyway, so the list would only cost memory.
constexpr size_t kListedShare = 16;
constexpr size_t kMinListed = 1024;
// A map that has been published elsewhere catches up with the change log at most this often
// before it is published: a stream of changes must not keep a full pass from ever landing.
constexpr int kCatchUps = 3;
// How long a full pass waits for readers to let go of the map it replaced before leaving it to a
// later pass (a request holds a map for microseconds, but a request thread may be preempted). An
// incremental pass does not wait: what it leaves is one copied shard, and the next change's pass
// must not wait behind a request.
constexpr auto kReclaimPatience = std::chrono::milliseconds(50);
constexpr auto kLogEvery = std::chrono::seconds(1);

size_t MaxListed(const rmap::Map* held) {
  return held == nullptr ? 0 : std::max(kMinListed, held->size() / kListedShare);
}

}  // namespace

base::Result<rmap::Loaded> Source::LoadChanges(const base::Stop& stop, const rmap::Map&, size_t) {
  rmap::Loaded out;
  out.covered = false;
  HG_ASSIGN_OR_RETURN(out.version, Version(stop));
  return out;
}

base::Result<bool> Reloader::Once(const base::Stop& stop, bool full) {
  const auto start = Clock::now();
  PassReport rep;
  base::Result<bool> r = pass(stop, full, rep);
  if (r || !base::Is(r.error(), base::Errc::kCancelled)) {
    rep.outcome = !r ? Outcome::kFailed : *r ? Outcome::kLoaded : Outcome::kSkipped;
    rep.took = Clock::now() - start;
    if (opts_.report) opts_.report(rep);
    if (opts_.incremental && rep.outcome == Outcome::kLoaded) logPass(rep);
  }
  return r;
}

base::Result<bool> Reloader::pass(const base::Stop& stop, bool full, PassReport& rep) {
  std::shared_ptr<const rmap::Map> held = holder_.Current();
  const std::optional<int64_t> held_version = held ? std::optional<int64_t>(held->Version) : std::nullopt;
  if (opts_.incremental && !full && held && held->LogStamp != 0) {
    HG_ASSIGN_OR_RETURN(rmap::Loaded c, src_.LoadChanges(stop, *held, MaxListed(held.get())));
    reportBehind(held_version, c.version);
    rep.database = c.version;
    if (c.version <= held->Version) {
      rep.matched = c.version == held->Version;
      return false;
    }
    if (c.covered) {
      rep.kind = Kind::kIncremental;
      rep.rows = c.rows;
      return publish(std::move(held), std::move(c), /*or_equal=*/false, rep);
    }
  } else {
    HG_ASSIGN_OR_RETURN(const int64_t v, src_.Version(stop));
    reportBehind(held_version, v);
    rep.database = v;
    if (held && v <= held->Version) {
      rep.matched = v == held->Version;
      return false;
    }
  }
  HG_ASSIGN_OR_RETURN(rmap::Loaded l, src_.LoadMap(stop, held.get(), MaxListed(held.get())));
  rep.database = l.version;  // read again, after the version above
  rep.kind = Kind::kFull;
  rep.rows = l.rows;
  if (opts_.incremental) catchUp(stop, l);
  // A full read that caught up with a map published meanwhile at the same version replaces it:
  // both hold that version, and this one read every row.
  return publish(std::move(held), std::move(l), /*or_equal=*/opts_.incremental, rep);
}

// While a full pass read the table, incremental passes may have published newer maps; the full
// map then catches up through the change log instead of being dropped as older.
void Reloader::catchUp(const base::Stop& stop, rmap::Loaded& l) {
  for (int i = 0; i < kCatchUps && l.map.LogStamp != 0; ++i) {
    const std::shared_ptr<const rmap::Map> now = holder_.Current();
    if (!now || now->Version <= l.map.Version) return;
    base::Result<rmap::Loaded> c = src_.LoadChanges(stop, l.map, MaxListed(&l.map));
    if (!c || !c->covered || c->version <= l.map.Version) return;
    l.rows += c->rows;
    if (c->delta.all) {
      l.delta = {.all = true, .codes = {}};
    } else if (!l.delta.all) {
      for (std::string& code : c->delta.codes) l.delta.codes.push_back(std::move(code));
    }
    l.map = std::move(c->map);
  }
}

base::Result<bool> Reloader::publish(std::shared_ptr<const rmap::Map> held, rmap::Loaded loaded, bool or_equal,
                                     PassReport& rep) {
  auto fresh = std::make_shared<const rmap::Map>(std::move(loaded.map));
  if (!holder_.StoreIfNewer(fresh, or_equal)) return false;
  rep.version = fresh->Version;
  rep.database = std::max(rep.database.value_or(0), fresh->Version);  // caught up past the read
  rep.matched = true;
  if (persist_) {
    if (base::Result<void> p = persist_(fresh, held ? held->Version : 0, loaded.delta); !p) {
      log_.Warn("snapshot persist failed", {{"err", p.error()}});
    }
  }
  held.reset();
  fresh.reset();
  // The replaced map is freed here, on the reloading thread, rather than by whichever request
  // thread happens to let go of it last. Its pages go back to the system as they are freed
  // (rmap/pages.h), so no heap-wide trim is needed after a pass.
  holder_.Reclaim(rep.kind == Kind::kFull ? kReclaimPatience : std::chrono::milliseconds(0));
  return true;
}

void Reloader::reportBehind(std::optional<int64_t> held, int64_t db) {
  std::lock_guard lock(mu_);
  if (!held || db >= *held) {
    behind_reported_.reset();
    return;
  }
  // Every pass skips while the database is behind, and new codes are never served: say so, but
  // not at every pass.
  if (behind_reported_ == db) return;
  behind_reported_ = db;
  log_.Warn("database version behind", {{"held", static_cast<long long>(*held)}, {"database", static_cast<long long>(db)}});
}

void Reloader::logPass(const PassReport& rep) {
  int64_t unlogged;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    // Under a stream of changes a record per pass would flood the log.
    if (now - last_logged_ < kLogEvery) {
      ++unlogged_;
      return;
    }
    last_logged_ = now;
    unlogged = unlogged_;
    unlogged_ = 0;
  }
  log_.Info("map updated", {{"kind", rep.kind == Kind::kFull ? "full" : "incremental"},
                            {"rows", static_cast<long long>(rep.rows)},
                            {"version", static_cast<long long>(rep.version)},
                            {"us", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(rep.took).count())},
                            {"unlogged", static_cast<long long>(unlogged)}});
}

std::unique_ptr<Reloader> NewReloader(Source& src, rmap::Holder& holder, Persist persist,
                                      logging::Logger& log, Options opts) {
  return std::make_unique<Reloader>(src, holder, std::move(persist), log, std::move(opts));
}

}  // namespace hopgate::reload
