#include "support/env.h"

#include <stdlib.h>

namespace quillon::testing {
namespace {

void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
  set(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) apply(name, value);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.count(name)) {
    const char* old = ::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  apply(name, value);
}

void setProxyEnv(ScopedEnv& env, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env.set(name, std::nullopt);
  }
  for (const auto& [name, value] : values) env.set(name, value);
}

}  // namespace quillon::testing
