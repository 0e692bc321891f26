#include "reload/reload.h"

#include <chrono>

namespace hopgate::reload {

base::Result<bool> Reloader::Once(const base::Stop& stop) {
  const auto start = std::chrono::steady_clock::now();
  Seen seen;
  base::Result<bool> r = pass(stop, seen);
  if (figures_ != nullptr && (r || !base::Is(r.error(), base::Errc::kCancelled))) {
    const auto outcome = !r ? metrics::PassOutcome::kFailed : *r ? metrics::PassOutcome::kLoaded
                                                                 : metrics::PassOutcome::kSkipped;
    figures_->Pass(outcome, std::chrono::steady_clock::now() - start, seen.database, seen.matched);
  }
  return r;
}

base::Result<bool> Reloader::pass(const base::Stop& stop, Seen& seen) {
  HG_ASSIGN_OR_RETURN(const int64_t v, src_.Version(stop));
  seen.database = v;
  std::shared_ptr<const rmap::Map> held = holder_.Current();
  reportBehind(held ? std::optional<int64_t>(held->Version) : std::nullopt, v);
  if (held && v <= held->Version) {
    // A database behind the map (restored from an older copy) does not match it: every pass
    // skips, and nothing says the map is current.
    seen.matched = v == held->Version;
    return false;
  }
  HG_ASSIGN_OR_RETURN(rmap::Map m, src_.LoadMap(stop));
  seen.database = m.Version;  // read again, after v
  auto fresh = std::make_shared<const rmap::Map>(std::move(m));
  if (!holder_.StoreIfNewer(fresh)) return false;
  seen.matched = true;
  if (persist_) {
    if (base::Result<void> p = persist_(*fresh); !p) {
      log_.Warn("snapshot persist failed", {{"err", p.error()}});
    }
  }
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

std::unique_ptr<Reloader> NewReloader(Source& src, rmap::Holder& holder, Persist persist,
                                      logging::Logger& log, metrics::Figures* figures) {
  return std::make_unique<Reloader>(src, holder, std::move(persist), log, figures);
}

}  // namespace hopgate::reload
