// A form body of the SES Query API: key=value pairs joined with "&", keys sorted byte-wise,
// keys and values escaped as URL query components (letters, digits and - _ . ~ kept, space as
// "+", every other byte as %XX in upper case).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dispatch {

class QueryForm {
 public:
  // Adds one pair. The value is a view: its string must outlive Encode(), so a large message
  // body is never copied before it is encoded.
  void Add(std::string key, std::string_view value);

  // The encoded body, built with one allocation. Pairs with equal keys keep the order they were
  // added in.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string_view>> pairs_;
};

}  // namespace dispatch
