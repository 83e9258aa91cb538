// libcurl is loaded on first use, not at start. Its library tree (two TLS stacks, Kerberos, LDAP,
// SSH and their kin) would cost a process that makes no outbound call several MiB of memory and
// most of its start time. curl_loader.cc defines every curl_* function this code calls as a
// forwarder into the loaded library; the first call loads it.
#pragma once

#include "platform/result.h"

namespace quillon {

// Loads libcurl once; later calls return the first outcome. Error: "libcurl could not be loaded:
// <cause>". Call it before the curl_* functions, which can only fail quietly without it.
Status loadCurl();

}  // namespace quillon
