#include "radio_panel.h"

namespace quillon::devcloud {

// Not built yet: the Radio panel arrives with the radio bridge.
std::string radioPanelHTML() { return {}; }

}  // namespace quillon::devcloud
