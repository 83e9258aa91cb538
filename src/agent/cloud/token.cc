#include "cloud/token.h"

#include <atomic>
#include <memory>

#include "process/config.h"

namespace quillon {
namespace {

// Null until the first store; each store swaps in a whole new text, so readers never see half of
// one and nobody needs a lock.
std::atomic<std::shared_ptr<const std::string>> storedToken;

}  // namespace

std::string currentToken() {
  std::shared_ptr<const std::string> token = storedToken.load();
  if (token == nullptr) return readConfig().DeviceToken;
  return *token;
}

void storeToken(std::string token) {
  storedToken.store(std::make_shared<const std::string>(std::move(token)));
}

bool usableToken(std::string_view token) { return token.size() >= kMinTokenBytes; }

}  // namespace quillon
