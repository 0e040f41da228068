// The checker's command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace check {

struct Options {
  std::optional<std::string> region;   // --region R
  std::optional<std::string> request;  // --request FILE; "-" for standard input
  bool connect = false;                // --connect
  bool json = false;                   // --json
  bool help = false;                   // --help, -h, /?: nothing else is done
  bool version = false;                // --version: nothing else is done
};

// The usage text --help prints, and a usage error after its own line. It ends by pointing to
// the documentation where this OS's package puts it.
extern const std::string kUsage;

// Reads the arguments (without the program's name). "--region R" and "--region=R" alike, and
// so for --request; each option at most once. Fails with a line that says what is wrong
// ("unknown option -x", "--connect needs --region or --request", "unexpected argument
// eu-west-1"), naming an argument that is not an option only where it cannot be a key
// (lower-case letters, digits and ".-_/" alone).
Result<Options> ParseOptions(const std::vector<std::string>& arguments);

}  // namespace check
