/*
 * Swaps the TZ variable for the object's lifetime, calling tzset after each change so that the C
 * library takes it up.
 */
#include "support/process_zone.h"

#include <cstdlib>
#include <ctime>

namespace quenlark::testing {

ProcessZone::ProcessZone(const std::string& tz) {
  if (const char* current = std::getenv("TZ")) previous_ = current;
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
}

ProcessZone::~ProcessZone() {
  if (previous_) {
    ::setenv("TZ", previous_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace quenlark::testing
