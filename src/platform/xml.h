// A small XML element tree, enough for service answers; one implementation per OS
// (xml_expat.cc here).
#pragma once

#include <cstddef>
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

// Elements nested deeper than this fail the parse: the tree is freed recursively, and a hostile
// answer must not exhaust the stack. Service answers are a few levels deep.
inline constexpr std::size_t kMaxXmlDepth = 1000;

// Parses a whole document; the error text is the parser's own description ("syntax error",
// "unclosed token", "no element found" for an empty document, ...), or "exceeded max depth".
Result<XmlElement> ParseXml(std::string_view document);

}  // namespace platform
