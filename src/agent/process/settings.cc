#include "process/settings.h"

#include "platform/no_destructor.h"

namespace quillon {

Settings& settings() {
  // Never destroyed: background tasks may still read it while the process exits.
  static NoDestructor<Settings> instance;
  return *instance;
}

}  // namespace quillon
