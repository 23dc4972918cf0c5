// The tests run in a fixed +08:00 zone (no tzdata needed), set before any
// thread starts, so stored times and local dates are predictable.
#include <cstdlib>
#include <ctime>

namespace {

const bool kZoneSet = [] {
  setenv("TZ", "<+08>-8", 1);
  tzset();
  return true;
}();

}  // namespace
