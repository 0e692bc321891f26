#pragma once
// The service frame: start-up in a fixed order, the listener tasks, the signal loop, the graceful
// shutdown and the closes. run reads top to bottom: restore the snapshot, start the database side
// (DatabaseSide, which also owns its teardown), build the front, listen, wait, shut down.
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "httpd/server.h"
#include "logging/logger.h"
#include "redirector/signals.h"

namespace hopgate::redirector {

inline constexpr std::string_view kVersion = HOPGATE_VERSION;

// The redirect listeners' HTTP server settings from the configuration: its I/O knobs, and the
// country header (TRACKING_COUNTRY_HEADER) as the extra header a request carries to the router.
httpd::Options HttpOptions(const config::Config& cfg);

// The process's exit statuses.
inline constexpr int kExitStopped = 0;    // a graceful stop on SIGINT or SIGTERM
inline constexpr int kExitFailed = 1;     // run failed, or a listener did (a service manager sees it)
inline constexpr int kExitBadConfig = 2;  // the configuration does not load

// How a graceful stop came about.
enum class Ended {
  kStopped,         // SIGINT or SIGTERM
  kListenerFailed,  // a listener could not be opened or serving failed (ERROR "serve" logged)
};

// Runs the service until SIGINT or SIGTERM (or a failed listener) and a graceful shutdown.
// Returns how a graceful stop came about, or the HTTP layer's server-closed error, or the error
// that ended the service (a bad trusted proxy list, a shutdown that overran its 30 seconds).
[[nodiscard]] base::Result<Ended> run(const config::Config& cfg, logging::Logger& log, SignalQueue& signals);

}  // namespace hopgate::redirector
