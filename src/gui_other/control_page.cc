#include "gui_other/control_page.h"

namespace quillon {

// Not built yet: the full page arrives with its own change; until then the title alone.
std::string controlPage() {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillon V30E</title></head>"
         "<body><h1>Quillon V30E</h1></body></html>";
}

}  // namespace quillon
