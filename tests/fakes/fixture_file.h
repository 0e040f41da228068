// Reads a test fixture under tests/fixtures/ whole, bytes unchanged; "" when it is missing.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace fakes {

inline std::string FixtureFile(const std::string& relative_path) {
  std::ifstream in(std::string(SES_SOURCE_DIR) + "/tests/fixtures/" + relative_path,
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace fakes
