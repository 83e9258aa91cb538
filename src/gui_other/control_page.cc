#include "gui_other/control_page.h"

#include <string_view>

#include "embedded/control_center.css.h"
#include "embedded/control_page.html.h"
#include "platform/html.h"
#include "process/identity.h"

namespace quillon {
namespace {

constexpr std::string_view kMakerStudio = "Tarsel Studio";
constexpr std::string_view kMakerCompany = "Tarsel";
constexpr std::string_view kMakerURL = "https://tarsel.studio";
constexpr std::string_view kMakerHost = "tarsel.studio";

constexpr std::string_view kAndroidHint =
    "You can leave this Control Center; the Agent continues while Android allows it to run. "
    "Reopen Quillon from the app icon to restore control.";
constexpr std::string_view kLinuxHint =
    "Closing this Control Center does not stop the Agent. Double-click the Quillon executable "
    "again to restore it.";

}  // namespace

std::string controlPage() {
  return fillPage(embedded::control_page_html,
                  {{"BASE_CSS", embedded::control_center_css, true},
                   {"EDITION", kEdition},
                   {"VERSION", kVersion},
                   {"MAKER", kMakerStudio},
                   {"MAKER_COMPANY", kMakerCompany},
                   {"MAKER_URL", kMakerURL},
                   {"MAKER_HOST", kMakerHost},
                   {"HINT", platformKind() == "android" ? kAndroidHint : kLinuxHint}},
                  "&#34;");
}

}  // namespace quillon
