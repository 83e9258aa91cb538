#include "cloud/identity.h"

namespace quillon {

// Not built yet: the identity refresh arrives with the cloud client.
void refreshIdentity() {}

}  // namespace quillon
