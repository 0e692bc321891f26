// Fuzzes the command line and the environment through config::Load. Input: environment lines
// "NAME=value" separated by line feeds, then a NUL, then the arguments separated by NULs. A parsed
// config always has a bind address, and Load fails exactly when parsing or validating does.
#include <cstdlib>
#include <map>
#include <string>

#include "config/config.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace config = hopgate::config;
  std::string_view in = hopgate::fuzz::AsText(data, size);
  const std::string_view envText = hopgate::fuzz::Next(in, '\0');
  std::map<std::string, std::string> env;
  for (const std::string& line : hopgate::fuzz::Split(envText, '\n')) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::vector<std::string> args;
  if (!in.empty()) args = hopgate::fuzz::Split(in, '\0');
  const config::Getenv getenv = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const hopgate::base::Result<config::Config> parsed = config::Parse(args, getenv, -1);
  if (parsed && parsed->BindAddrs.empty()) std::abort();
  const bool valid = parsed && parsed->Validate().has_value();
  if (config::Load(args, getenv, -1).has_value() != valid) std::abort();
  return 0;
}
