// Fuzzes the command line and the environment through config::Load. Input: environment lines
// "NAME=value" separated by line feeds, then a NUL, then the arguments separated by NULs. Load must
// give a config, an error, or both, never neither, and a config only when the command line parsed.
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
  const config::LoadResult r = config::Load(args, getenv, -1);
  if (!r.config && !r.err) std::abort();
  if (r.config && r.config->BindAddrs.empty()) std::abort();
  return 0;
}
