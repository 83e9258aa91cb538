// Environment variables changed for one scope.
#pragma once

#include <map>
#include <optional>
#include <string>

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

}  // namespace quillon::testing
