// hopgate-redirector: answers short-code requests with redirects from an in-memory copy of a
// PostgreSQL table. Exit statuses: redirector::kExitStopped, kExitFailed, kExitBadConfig.
#include <string>
#include <vector>

#include "config/config.h"
#include "logging/logger.h"
#include "redirector/check.h"
#include "redirector/service.h"
#include "redirector/signals.h"

int main(int argc, char** argv) {
  using namespace hopgate;
  redirector::HoldHangups();
  logging::Logger log(2);
  log.Info("hopgate-redirector starting", {{"version", redirector::kVersion}});
  const std::vector<std::string> args(argv + 1, argv + argc);
  // CHECK_CONFIG=true: the problems go to standard output, one line each, and nothing is served.
  if (config::CheckRequested()) return redirector::RunConfigCheck(args, config::ProcessEnv, 1);
  const base::Result<config::Config> cfg = config::Load(args);
  if (!cfg) {
    log.Error("config", {{"err", cfg.error()}});
    return redirector::kExitBadConfig;
  }
  // Before any other thread starts, so that every thread inherits the blocked signals.
  redirector::SignalQueue signals;
  const base::Result<redirector::Ended> r = redirector::run(*cfg, log, signals);
  if (!r) {
    if (base::Is(r.error(), base::Errc::kServerClosed)) return redirector::kExitStopped;
    log.Error("run", {{"err", r.error()}});
    return redirector::kExitFailed;
  }
  // The failed listener's ERROR "serve" record has said why.
  return *r == redirector::Ended::kListenerFailed ? redirector::kExitFailed : redirector::kExitStopped;
}
