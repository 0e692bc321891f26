#include "reload/reload.h"

namespace hopgate::reload {

base::Result<bool> Reloader::Once(const base::Stop& stop) {
  HG_ASSIGN_OR_RETURN(const int64_t v, src_.Version(stop));
  if (std::shared_ptr<const rmap::Map> held = holder_.Current(); held && v <= held->Version) {
    return false;
  }
  HG_ASSIGN_OR_RETURN(rmap::Map m, src_.LoadMap(stop));
  auto fresh = std::make_shared<const rmap::Map>(std::move(m));
  if (!holder_.StoreIfNewer(fresh)) return false;
  if (persist_) {
    if (base::Result<void> p = persist_(*fresh); !p) {
      log_.Warn("snapshot persist failed", {{"err", p.error()}});
    }
  }
  return true;
}

std::unique_ptr<Reloader> NewReloader(Source& src, rmap::Holder& holder, Persist persist,
                                      logging::Logger& log) {
  return std::make_unique<Reloader>(src, holder, std::move(persist), log);
}

}  // namespace hopgate::reload
