// Deadlines on the steady clock, where a stage's own bound meets the bound of a whole exchange.
#pragma once

#include <chrono>
#include <optional>

using SteadyTime = std::chrono::steady_clock::time_point;

// The earlier of a stage's deadline and an optional overall one.
inline SteadyTime Earlier(SteadyTime stage, std::optional<SteadyTime> overall) {
  return overall && *overall < stage ? *overall : stage;
}
