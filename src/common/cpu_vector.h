// How far past x86-64's baseline (SSE2) this CPU's vector instructions go, asked of the CPU once.
// The code built for wider instructions (common/url_escape_x86.cc, intake/byte_scan.cc) runs only
// up to the level found here; other architectures, and compilers that cannot ask, get kNone.
#pragma once

namespace cpu_vector {

// Each level has what the ones before it have. kSsse3 is SSSE3 with POPCNT.
enum class Level { kNone, kSsse3, kAvx2 };

Level Widest();

}  // namespace cpu_vector
