// A small XML element tree, enough for service answers; one implementation per OS
// (xml_expat.cc here).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace platform {

struct XmlElement {
  std::string name;  // local name as written (prefix kept when there is one)
  std::string text;  // the character data directly inside this element, concatenated
  std::vector<XmlElement> children;
};

// Parses a whole document; the error text is the parser's own description.
Result<XmlElement> ParseXml(std::string_view document);

}  // namespace platform
