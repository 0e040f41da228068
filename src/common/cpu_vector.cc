/*
 * Tests CPU features on the first call and returns the stored level afterwards.
 */
#include "common/cpu_vector.h"

namespace cpu_vector {

Level Widest() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const Level level = [] {
    __builtin_cpu_init();
    // A CPU with AVX2 but no POPCNT still yields kNone.
    if (__builtin_cpu_supports("ssse3") == 0 || __builtin_cpu_supports("popcnt") == 0) {
      return Level::kNone;
    }
    return __builtin_cpu_supports("avx2") != 0 ? Level::kAvx2 : Level::kSsse3;
  }();
  return level;
#else
  return Level::kNone;
#endif
}

}  // namespace cpu_vector
