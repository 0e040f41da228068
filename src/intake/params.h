// From the decoded parameter list to the eight values of a request.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/send_request.h"
#include "intake/json_reader.h"

namespace intake {

// Visits the parameters in order; a name that lower-cases to one of the eight names sets its
// member to the trimmed value, replacing what an earlier one set even when the value is blank.
// Other names are skipped. Takes the values over without copying them.
SendRequest ExtractParams(Input&& input);

// One of the eight parameters: its name and the member it fills.
struct Parameter {
  std::string_view name;
  std::string SendRequest::*member;
};

// The eight, in the order of SendRequest's members.
inline constexpr std::array<Parameter, 8> kParameters = {{
    {"region", &SendRequest::Region},
    {"access_key", &SendRequest::AccessKey},
    {"secret_key", &SendRequest::SecretKey},
    {"from", &SendRequest::From},
    {"to", &SendRequest::To},
    {"subject", &SendRequest::Subject},
    {"html_content", &SendRequest::HtmlContent},
    {"plain_content", &SendRequest::PlainContent},
}};

// The parameter a name fills, as ExtractParams matches names; nullptr when it fills none.
const Parameter* ParameterFor(std::string_view name);

// Removes leading and trailing white space in place: tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0 and the White_Space characters above U+00FF.
void TrimWhiteSpace(std::string& text);

}  // namespace intake
