// The XML element tree over expat.
#include <expat.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/xml.h"

namespace platform {
namespace {

struct TreeBuilder {
  XML_Parser parser = nullptr;
  XmlElement root;
  bool has_root = false;
  std::vector<XmlElement*> open;  // the path from the root to the innermost open element
  bool too_deep = false;
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* builder = static_cast<TreeBuilder*>(data);
  if (builder->open.size() >= kMaxXmlDepth) {
    builder->too_deep = true;
    XML_StopParser(builder->parser, XML_FALSE);
    return;
  }
  XmlElement* element;
  if (builder->open.empty()) {
    element = &builder->root;
    builder->has_root = true;
  } else {
    // Only ancestors are held open, and they are not in the vector that grows here.
    element = &builder->open.back()->children.emplace_back();
  }
  element->name = name;
  builder->open.push_back(element);
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* builder = static_cast<TreeBuilder*>(data);
  if (!builder->open.empty()) builder->open.pop_back();
}

void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  auto* builder = static_cast<TreeBuilder*>(data);
  if (!builder->open.empty())
    builder->open.back()->text.append(text, static_cast<std::size_t>(length));
}

}  // namespace

Result<XmlElement> ParseXml(std::string_view document) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return Fail("out of memory");
  TreeBuilder builder;
  builder.parser = parser;
  XML_SetUserData(parser, &builder);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser, OnText);

  // expat takes an int length, so a very large document goes in pieces.
  constexpr std::size_t kPiece = 1 << 30;
  XML_Status status = XML_STATUS_OK;
  do {
    std::size_t piece = std::min(document.size(), kPiece);
    bool last = piece == document.size();
    status =
        XML_Parse(parser, document.data(), static_cast<int>(piece), last ? XML_TRUE : XML_FALSE);
    document.remove_prefix(piece);
  } while (status == XML_STATUS_OK && !document.empty());

  Result<XmlElement> result;
  if (builder.too_deep) {
    result = Fail("exceeded max depth");
  } else if (status != XML_STATUS_OK) {
    result = Fail(XML_ErrorString(XML_GetErrorCode(parser)));
  } else {
    result = std::move(builder.root);
  }
  XML_ParserFree(parser);
  return result;
}

}  // namespace platform
