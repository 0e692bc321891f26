#pragma once
// The configuration check (CHECK_CONFIG=true), what `nginx -t` is to nginx: every check of the
// settings that needs neither the database nor a bound port, so that a deploy (or systemd's
// ExecStartPre) refuses a configuration before anything stops serving. It opens no database
// connection, binds no port and writes no file; it reads the files the settings name and may ask
// the resolver about a bind address's host name.
#include <string>
#include <vector>

#include "config/config.h"

namespace hopgate::redirector {

// Every problem of the settings from `args` and `getenv`, in this order: those config::Inspect
// finds (the command line, the extensions' values, the required settings); then, when the command
// line parsed: the listeners' port (a number from 0 to 65535 or a service name the system knows),
// each bind address (the listen-address rule, a host name that resolves, none given twice), with
// TLS on the certificate and key (readable, loadable, matching) and the ticket key file, the
// trusted proxy list, METRICS_ADDR's port against the listeners', the snapshot's directory
// (writable, or creatable below a writable one), the spool's (existing and writable), and the
// connection string (parsable, its service resolvable, no password file libpq would ignore).
std::vector<config::Problem> CheckConfig(const std::vector<std::string>& args, const config::Getenv& getenv);

// Runs CheckConfig and writes each problem to `fd` as one line that starts with its setting
// ("TLS_CERT_FILE: open /etc/x.crt: No such file or directory"). Returns kExitStopped when there
// is none, kExitBadConfig otherwise.
int RunConfigCheck(const std::vector<std::string>& args, const config::Getenv& getenv, int fd);

}  // namespace hopgate::redirector
