#include "cloud/identity.h"

#include <string>

#include "cloud/cloud.h"
#include "platform/json.h"
#include "process/config.h"

namespace quillon {
namespace {

struct IdentityReply {
  bool ok = false;
  std::string deviceName;    // device.name
  std::string accountEmail;  // account.email
};

// Reads the reply leniently; a field of the wrong type fails the whole reply.
Status readIdentity(const Json& body, IdentityReply& out) {
  Status s = readField(body, "ok", out.ok);
  if (!s.ok()) return s;
  Json device;
  s = readObjectField(body, "device", device);
  if (!s.ok()) return s;
  s = readField(device, "name", out.deviceName);
  if (!s.ok()) return s;
  Json account;
  s = readObjectField(body, "account", account);
  if (!s.ok()) return s;
  return readField(account, "email", out.accountEmail);
}

}  // namespace

void refreshIdentity() {
  Json body;
  if (!callEndpoint(kIdentityEndpoint, std::nullopt, &body).ok()) return;
  IdentityReply identity;
  if (!readIdentity(body, identity).ok() || !identity.ok) return;
  updateConfig([&](Config& c) {
    c.DeviceName = identity.deviceName;
    c.AccountEmail = identity.accountEmail;
  });
  // A failed save keeps the new values in memory; the next refresh writes them again.
  (void)saveConfig();
}

}  // namespace quillon
