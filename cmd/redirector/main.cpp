// hopgate-redirector: answers short-code requests with redirects from an in-memory copy of a
// PostgreSQL table. Exit status: 0 after a graceful stop, 1 when run fails, 2 for a bad
// configuration.
#include <string>
#include <vector>

#include "config/config.h"
#include "logging/logger.h"
#include "redirector/service.h"
#include "redirector/signals.h"

int main(int argc, char** argv) {
  using namespace hopgate;
  logging::Logger log(2);
  log.Info("hopgate-redirector starting", {{"version", redirector::kVersion}});
  const base::Result<config::Config> cfg = config::Load(std::vector<std::string>(argv + 1, argv + argc));
  if (!cfg) {
    log.Error("config", {{"err", cfg.error()}});
    return 2;
  }
  // Before any other thread starts, so that every thread inherits the blocked signals.
  redirector::SignalQueue signals;
  base::Result<void> r = redirector::run(*cfg, log, signals);
  if (!r && !base::Is(r.error(), base::Errc::kServerClosed)) {
    log.Error("run", {{"err", r.error()}});
    return 1;
  }
  return 0;
}
