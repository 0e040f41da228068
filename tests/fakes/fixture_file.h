// Reads files of the source tree whole, bytes unchanged: the test fixtures under
// tests/fixtures/, and the pages the tests check against. A file that cannot be opened fails
// the test that asked for it and reads as "".
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace fakes {

inline std::string SourceFile(const std::string& relative_path) {
  std::ifstream in(std::string(SES_SOURCE_DIR) + "/" + relative_path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot open " << relative_path << " under " << SES_SOURCE_DIR;
    return "";
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string FixtureFile(const std::string& relative_path) {
  return SourceFile("tests/fixtures/" + relative_path);
}

}  // namespace fakes
