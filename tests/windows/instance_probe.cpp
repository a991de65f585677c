// A second agent start in miniature, for the single-instance test: takes the instance lock or
// knocks at the holder's. Exit code 10: this process took the lock (and released it on exit);
// 11: another holds it and has been knocked; 12: an error, written to standard error.
#include <cstdio>

#include "platform/single_instance.h"

int main() {
  auto dir = lumaquill::platform::instance_directory();
  if (!dir) return std::fprintf(stderr, "%s\n", dir.error().c_str()), 12;
  auto lock = lumaquill::platform::try_take_instance_lock(*dir);
  if (!lock) return std::fprintf(stderr, "%s\n", lock.error().c_str()), 12;
  if (*lock) return 10;
  auto knocked = lumaquill::platform::knock(*dir);
  if (!knocked) return std::fprintf(stderr, "%s\n", knocked.error().c_str()), 12;
  return 11;
}
