#include "process/settings.h"

namespace quillon {

Settings& settings() {
  // Never destroyed: background tasks may still read it while the process exits.
  static Settings* const instance = new Settings;
  return *instance;
}

}  // namespace quillon
