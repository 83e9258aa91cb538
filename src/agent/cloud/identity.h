// Keeps the device name and account e-mail in the configuration current.
#pragma once

namespace quillon {

// Asks agent/identity and, when the reply says ok, stores device.name and account.email (clearing
// what the reply leaves out) and saves the configuration. Failures change nothing and log nothing.
void refreshIdentity();

}  // namespace quillon
