// How far apart two names are, for the checker's "did you mean" notes: a parameter name the
// tool does not read, an AWS_ variable that is no setting.
#pragma once

#include <cstddef>
#include <string_view>

namespace check {

// The edit distance between `a` and `b`: the fewest insertions, deletions, substitutions and
// swaps of two neighbouring characters that turn one into the other, ASCII letters compared
// without regard to case.
std::size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace check
