// hopgate-redirector: answers short-code requests with redirects from an in-memory copy of a
// PostgreSQL table. Exit status: 0 after a graceful stop on SIGINT or SIGTERM, 1 when run fails or
// a listener failed (so that a service manager sees the failure), 2 for a bad configuration.
#include <string>
#include <vector>

#include "config/config.h"
#include "logging/logger.h"
#include "redirector/service.h"
#include "redirector/signals.h"

int main(int argc, char** argv) {
  using namespace hopgate;
  redirector::HoldHangups();
  logging::Logger log(2);
  log.Info("hopgate-redirector starting", {{"version", redirector::kVersion}});
  const base::Result<config::Config> cfg = config::Load(std::vector<std::string>(argv + 1, argv + argc));
  if (!cfg) {
    log.Error("config", {{"err", cfg.error()}});
    return 2;
  }
  // Before any other thread starts, so that every thread inherits the blocked signals.
  redirector::SignalQueue signals;
  const base::Result<redirector::Ended> r = redirector::run(*cfg, log, signals);
  if (!r) {
    if (base::Is(r.error(), base::Errc::kServerClosed)) return 0;
    log.Error("run", {{"err", r.error()}});
    return 1;
  }
  // The failed listener's ERROR "serve" record has said why.
  return *r == redirector::Ended::kListenerFailed ? 1 : 0;
}
