// The two ways of the percent-encoding in url.cc: its byte table, which serves every mode on every
// CPU, and the form component's wide run, sixteen bytes a step with vector instructions where the
// CPU has them (chosen once, at run time). url.cc uses the wide run where it applies and the table
// for the rest; a test holds the two to the same bytes.
#pragma once

#include <cstddef>
#include <vector>

#include "common/url.h"

namespace url_escape {

// Escapes text[p, end) with the byte table into `out`, which has room for three bytes per byte
// and one more; returns where the output ends.
char* TableRun(Escape mode, const unsigned char* p, const unsigned char* end, char* out);

// The bytes a wide run reads as one block.
inline constexpr std::size_t kBlock = 16;
// How far past the end of its output a wide run may write.
inline constexpr std::size_t kSlack = 24;

// Escapes `blocks` blocks of kBlock bytes from `p` as Escape::kFormComponent into `out`, which
// has room for three bytes per byte and kSlack more; returns where the output ends.
using FormRun = char* (*)(const unsigned char* p, std::size_t blocks, char* out);
// The escaped size of `blocks` blocks of kBlock bytes from `p`, as Escape::kFormComponent.
using FormSize = std::size_t (*)(const unsigned char* p, std::size_t blocks);

struct WideForm {
  FormRun run = nullptr;
  FormSize size = nullptr;
};

// The wide runs this CPU can do (common/cpu_vector.h), the widest first; none below SSSE3 or in a
// build for another architecture.
std::vector<WideForm> WideFormsForCpu();

}  // namespace url_escape
