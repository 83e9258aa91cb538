#include "process/settings.h"

#include <time.h>

#include "platform/no_destructor.h"

namespace quillon {

double bootSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_BOOTTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

Settings& settings() {
  // Never destroyed: background tasks may still read it while the process exits.
  static NoDestructor<Settings> instance;
  return *instance;
}

}  // namespace quillon
