// The development cloud's HTML pages. Pure functions of a copy of the state; every text that came
// from an agent is escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "device.h"

namespace quillon::devcloud {

// The whole dashboard of one device: the live panels, the job and speed-settings forms, the Radio
// panel, and a script that refreshes the live panels from /dashboard/panels.
std::string dashboardPage(const Device& device);

// The panels that change while the page is open: latest telemetry, world map, speed, jobs.
std::string livePanels(const Device& device);

// A complete page that explains a refusal or a failure in one sentence.
std::string messagePage(std::string_view title, std::string_view message);

// The start page: what this server is and the devices paired with it.
std::string indexPage(const std::vector<Device>& devices);

}  // namespace quillon::devcloud
