// Environment variables changed for one scope.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon::testing {

// Sets or unsets environment variables and restores their earlier values when it ends.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // The same as set(name, value) on an empty ScopedEnv.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  // Gives `name` the value, or unsets it for nullopt; the value before the first change of each
  // name is what the destructor restores.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Through `env`: unsets every proxy variable (http_proxy, HTTP_PROXY, https_proxy, HTTPS_PROXY,
// all_proxy, ALL_PROXY, no_proxy, NO_PROXY), whatever the developer's shell has set, then gives
// the variables of `values` their values.
void setProxyEnv(ScopedEnv& env, const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace quillon::testing
