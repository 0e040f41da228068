// Edits of PEM texts for the PEM reading tests, on every OS: the same text with a piece
// replaced, every line indented, a line put in after the first.
#pragma once

#include <string>

namespace fakes {

// The text with every `from` made `to`.
inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Each line of the text after two blanks.
inline std::string Indented(const std::string& text) {
  std::string indented = Replaced("  " + text, "\n", "\n  ");
  return indented.substr(0, indented.size() - 2);
}

// The text with `insert` after its first line.
inline std::string AfterFirstLine(const std::string& pem, const std::string& insert) {
  const std::size_t at = pem.find('\n') + 1;
  return pem.substr(0, at) + insert + pem.substr(at);
}

}  // namespace fakes
