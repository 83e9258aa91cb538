// The dashboard's Radio panel, which drives the agent's radio bridge from the browser.
#pragma once

#include <string>

namespace quillon::devcloud {

// HTML (with its script) of the panel, inserted into the device dashboard.
std::string radioPanelHTML();

}  // namespace quillon::devcloud
