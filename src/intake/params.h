// From the decoded parameter list to the eight values of a request.
#pragma once

#include <string>

#include "common/send_request.h"
#include "intake/json_reader.h"

namespace intake {

// Visits the parameters in order; a name that lower-cases to one of the eight names sets its
// member to the trimmed value, replacing what an earlier one set even when the value is blank.
// Other names are skipped. Takes the values over without copying them.
SendRequest ExtractParams(Input&& input);

// Removes leading and trailing white space in place: tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0 and the White_Space characters above U+00FF.
void TrimWhiteSpace(std::string& text);

}  // namespace intake
