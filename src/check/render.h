// The report as a person reads it, and as one JSON object for a script: the same facts in both.
#pragma once

#include <string>

#include "check/report.h"

namespace check {

// Lines of text, ending with the verdict: usable, or what would make a send fail.
std::string RenderText(const Report& report);

// One JSON object on one line, ending in a line feed.
std::string RenderJson(const Report& report);

}  // namespace check
