// The XML element tree over XmlLite, the parser that ships with Windows.
// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include <objbase.h>
#include <shlwapi.h>
#include <xmllite.h>
// clang-format on

#include <climits>
#include <cstdio>
#include <optional>

#include "platform/xml.h"

namespace platform {
namespace {

// XmlLite reports errors as HRESULTs and has no message table for them; these are its own
// descriptions of the codes.
std::string XmlLiteErrorText(unsigned long code) {
  struct Entry {
    unsigned long code;
    const char* text;
  };
  static constexpr Entry kTexts[] = {
      {MX_E_INPUTEND, "unexpected end of input"},
      {MX_E_ENCODING, "unrecognized encoding"},
      {MX_E_ENCODINGSWITCH, "unable to switch the encoding"},
      {MX_E_ENCODINGSIGNATURE, "unrecognized input signature"},
      {WC_E_WHITESPACE, "whitespace expected"},
      {WC_E_SEMICOLON, "semicolon expected"},
      {WC_E_GREATERTHAN, "'>' expected"},
      {WC_E_QUOTE, "quote expected"},
      {WC_E_EQUAL, "equal expected"},
      {WC_E_LESSTHAN, "well-formedness constraint: no '<' in attribute value"},
      {WC_E_HEXDIGIT, "hexadecimal digit expected"},
      {WC_E_DIGIT, "decimal digit expected"},
      {WC_E_LEFTBRACKET, "'[' expected"},
      {WC_E_LEFTPAREN, "'(' expected"},
      {WC_E_XMLCHARACTER, "illegal xml character"},
      {WC_E_NAMECHARACTER, "illegal name character"},
      {WC_E_SYNTAX, "incorrect document syntax"},
      {WC_E_CDSECT, "incorrect CDATA section syntax"},
      {WC_E_COMMENT, "incorrect comment syntax"},
      {WC_E_DECLDOCTYPE, "incorrect DOCTYPE declaration syntax"},
      {WC_E_NAME, "name expected"},
      {WC_E_ROOTELEMENT, "one root element"},
      {WC_E_ELEMENTMATCH, "well-formedness constraint: element type match"},
      {WC_E_UNIQUEATTRIBUTE, "duplicate attribute"},
      {WC_E_TEXTXMLDECL, "text/xmldecl not at the beginning of input"},
      {WC_E_LEADINGXML, "leading \"xml\""},
      {WC_E_XMLDECL, "incorrect xml declaration syntax"},
      {WC_E_ENCNAME, "incorrect encoding name syntax"},
      {WC_E_UNDECLAREDENTITY, "well-formedness constraint: entity declared"},
      {WC_E_PI, "incorrect processing instruction syntax"},
      {WC_E_QUESTIONMARK, "'?' expected"},
      {WC_E_CDSECTEND, "no ']]>' in element content"},
      {WC_E_MOREDATA, "not all chunks of value have been read"},
      {WC_E_DTDPROHIBITED, "DTD was found but is prohibited"},
      {NC_E_QNAMECHARACTER, "illegal qualified name character"},
      {NC_E_QNAMECOLON, "multiple colons in qualified name"},
      {NC_E_NAMECOLON, "colon in name"},
      {NC_E_DECLAREDPREFIX, "declared prefix"},
      {NC_E_UNDECLAREDPREFIX, "undeclared prefix"},
      {NC_E_EMPTYURI, "non default namespace with empty uri"},
      {SC_E_MAXELEMENTDEPTH, "element depth exceeds limit"},
      {SC_E_MAXENTITYEXPANSION, "entity expansion exceeds limit"},
      {XML_E_INVALID_DECIMAL, "invalid character in decimal character reference"},
      {XML_E_INVALID_HEXIDECIMAL, "invalid character in hexadecimal character reference"},
      {XML_E_INVALID_UNICODE, "invalid Unicode character"},
      {XML_E_INVALIDENCODING, "invalid encoding"},
  };
  for (const Entry& e : kTexts) {
    if (code == e.code) return e.text;
  }
  char text[32];
  std::snprintf(text, sizeof text, "XML error 0x%08lX", code);
  return text;
}

template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p != nullptr) p->Release();
  }
};

}  // namespace

Result<XmlElement> ParseXml(std::string_view document) {
  if (document.size() > UINT_MAX)
    return Fail(XmlLiteErrorText(static_cast<unsigned long>(E_OUTOFMEMORY)));
  ComPtr<IStream> stream;
  stream.p = SHCreateMemStream(reinterpret_cast<const BYTE*>(document.data()),
                               static_cast<UINT>(document.size()));
  if (stream.p == nullptr) return Fail(XmlLiteErrorText(static_cast<unsigned long>(E_OUTOFMEMORY)));
  ComPtr<IXmlReader> reader;
  HRESULT hr = CreateXmlReader(__uuidof(IXmlReader), reinterpret_cast<void**>(&reader.p), nullptr);
  if (FAILED(hr)) return Fail(ErrorText(static_cast<DWORD>(hr)));
  // Answers never need a DTD; refusing one also keeps entity expansion out.
  reader.p->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
  // XmlLite's own limit (256 by default) would cut in first with a text of its own.
  reader.p->SetProperty(XmlReaderProperty_MaxElementDepth, kMaxXmlDepth + 1);
  if (hr = reader.p->SetInput(stream.p); FAILED(hr))
    return Fail(XmlLiteErrorText(static_cast<unsigned long>(hr)));

  // Wine's XmlLite does not fail at the end of a cut-off document: it closes the open elements
  // with end nodes placed at their start tags, or hands out the same empty node forever. Node
  // positions give both away; Windows' XmlLite fails there by itself.
  struct Position {
    UINT line = 0;
    UINT column = 0;
    auto operator<=>(const Position&) const = default;
  };
  std::vector<Position> opened_at;  // where each element of `open` started
  std::vector<XmlElement> open;     // the elements not yet closed, innermost last
  std::optional<XmlElement> root;
  auto close = [&] {
    XmlElement done = std::move(open.back());
    open.pop_back();
    opened_at.pop_back();
    if (open.empty()) {
      root = std::move(done);
    } else {
      open.back().children.push_back(std::move(done));
    }
  };
  Position last_at;
  XmlNodeType last_type = XmlNodeType_None;
  XmlNodeType type;
  while ((hr = reader.p->Read(&type)) == S_OK) {
    Position at;
    reader.p->GetLineNumber(&at.line);
    reader.p->GetLinePosition(&at.column);
    if ((type == last_type && at == last_at) ||
        (type == XmlNodeType_EndElement && !opened_at.empty() && at <= opened_at.back())) {
      hr = static_cast<HRESULT>(MX_E_INPUTEND);
      break;
    }
    last_type = type;
    last_at = at;
    switch (type) {
      case XmlNodeType_Element: {
        const wchar_t* name = nullptr;
        UINT length = 0;
        reader.p->GetQualifiedName(&name, &length);
        if (open.size() == kMaxXmlDepth) return Fail("exceeded max depth");
        opened_at.push_back(at);
        open.push_back(XmlElement{Narrow(std::wstring_view(name, length)), "", {}});
        // <a/> has no end node of its own.
        if (reader.p->IsEmptyElement()) close();
        break;
      }
      case XmlNodeType_EndElement:
        if (!open.empty()) close();
        break;
      case XmlNodeType_Text:
      case XmlNodeType_CDATA:
      case XmlNodeType_Whitespace:
        if (!open.empty()) {
          const wchar_t* value = nullptr;
          UINT length = 0;
          reader.p->GetValue(&value, &length);
          open.back().text += Narrow(std::wstring_view(value, length));
        }
        break;
      default:
        break;
    }
  }
  if (FAILED(hr)) return Fail(XmlLiteErrorText(static_cast<unsigned long>(hr)));
  if (!root) return Fail(XmlLiteErrorText(MX_E_INPUTEND));
  return std::move(*root);
}

}  // namespace platform
