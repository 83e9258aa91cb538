#include "cloud/token.h"

#include <atomic>
#include <memory>

#include "platform/no_destructor.h"
#include "process/config.h"

namespace quillon {
namespace {

// Null until the first store; each store swaps in a whole new text, so readers never see half of
// one and nobody needs a lock. Never destroyed: detached connection threads may still read it
// while the process exits.
std::atomic<std::shared_ptr<const std::string>>& storedToken() {
  static NoDestructor<std::atomic<std::shared_ptr<const std::string>>> slot;
  return *slot;
}

}  // namespace

std::string currentToken() {
  std::shared_ptr<const std::string> token = storedToken().load();
  if (token == nullptr) return readConfig().DeviceToken;
  return *token;
}

void storeToken(std::string token) {
  storedToken().store(std::make_shared<const std::string>(std::move(token)));
}

Status replaceDeviceToken(std::string token) {
  std::string previousConfig;
  updateConfig([&](Config& c) {
    previousConfig = std::move(c.DeviceToken);
    c.DeviceToken = token;
  });
  std::shared_ptr<const std::string> previousHeld =
      storedToken().exchange(std::make_shared<const std::string>(std::move(token)));
  Status saved = saveConfig();
  if (!saved.ok()) {
    updateConfig([&](Config& c) { c.DeviceToken = std::move(previousConfig); });
    storedToken().store(std::move(previousHeld));
  }
  return saved;
}

bool usableToken(std::string_view token) { return token.size() >= kMinTokenBytes; }

bool paired() { return usableToken(currentToken()); }

}  // namespace quillon
