#include "check/options.h"

#include <algorithm>

#include "platform/build_info.h"

namespace check {
namespace {

constexpr std::string_view kUsageBody =
    "usage: ses-send-check [--region REGION | --request FILE] [--connect] [--json]\n"
    "       ses-send-check --help | --version\n"
    "\n"
    "Shows what a send of ses-send would do from here, as the account that runs this: the\n"
    "files and the profile it reads, every setting and where it came from, and the endpoint\n"
    "for REGION. Sends nothing and takes no keys.\n"
    "\n"
    "  --region REGION  the region of the requests to check; needed for the endpoint\n"
    "  --request FILE   also read a request (- for standard input) as ses-send would, and say\n"
    "                   what it would answer before sending, what it would not notice, and the\n"
    "                   size of the send; the request's region is the one checked\n"
    "  --connect        also look the endpoint's host up, connect (through the proxy where one\n"
    "                   applies) and complete the TLS handshake, then close without a request\n"
    "  --json           the report as one JSON object\n"
    "\n"
    "Exit status: 0 when everything checked is usable, 1 when a send would fail (or ses-send\n"
    "would refuse the request), 2 for a usage error or a request file that cannot be read, 3\n"
    "when the report could not be written.\n";

// The zip for Windows carries the reference pages in doc\, beside the programs; the packages
// for the other OSes install the manual page.
std::string_view MoreHelp() {
  return std::string_view(platform::kOsName) == "windows"
             ? "See doc\\configuration.md (\"Checking a machine\") beside ses-send-check.exe.\n"
             : "See man ses-send-check.\n";
}

// An argument that is no option, as a usage error may name it: in full where it is made of
// lower-case letters, digits and ".-_/" alone (a region, a word, a path), which no secret key
// is; else by its length alone.
std::string Shown(const std::string& argument) {
  const bool plain = argument.size() <= 64 && std::ranges::all_of(argument, [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                              c == '-' || c == '_' || c == '/';
                     });
  if (plain) return argument;
  return "of " + std::to_string(argument.size()) +
         " characters (not repeated here: it may hold a key)";
}

}  // namespace

const std::string kUsage = std::string(kUsageBody) + std::string(MoreHelp());

Result<Options> ParseOptions(const std::vector<std::string>& arguments) {
  Options options;
  auto once = [](bool& flag, std::string_view name) -> Result<void> {
    if (flag) return Fail(std::string(name) + " given twice");
    flag = true;
    return {};
  };
  // The options that take no value, each with the names it goes by.
  struct Flag {
    std::vector<std::string_view> names;
    bool Options::*field;
  };
  const Flag flags[] = {
      {{"--connect"}, &Options::connect},
      {{"--json"}, &Options::json},
      {{"--help", "-h", "/?", "-?"}, &Options::help},
      {{"--version"}, &Options::version},
  };
  // The options that take a value: "--name VALUE" or "--name=VALUE".
  struct Valued {
    std::string_view name;
    std::optional<std::string> Options::*field;
    std::string_view needs;
  };
  const Valued valued[] = {
      {"--region", &Options::region, "a region"},
      {"--request", &Options::request, "a file (- for standard input)"},
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const Valued* with_value = nullptr;
    for (const Valued& candidate : valued) {
      if (argument == candidate.name ||
          (argument.starts_with(candidate.name) && argument[candidate.name.size()] == '=')) {
        with_value = &candidate;
      }
    }
    if (with_value != nullptr) {
      const std::string name(with_value->name);
      std::optional<std::string>& value = options.*(with_value->field);
      if (value) return Fail(name + " given twice");
      if (argument != name) {
        value = argument.substr(name.size() + 1);
      } else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) {
        value = arguments[++i];
      }
      if (!value || value->empty()) return Fail(name + " needs " + std::string(with_value->needs));
      continue;
    }
    const Flag* flag = nullptr;
    for (const Flag& candidate : flags) {
      if (std::ranges::find(candidate.names, argument) != candidate.names.end()) flag = &candidate;
    }
    if (flag != nullptr) {
      if (Result<void> taken = once(options.*(flag->field), flag->names.front()); !taken) {
        return tl::make_unexpected(taken.error());
      }
    } else if (argument.starts_with("-")) {
      // Only the name: what follows "=" could be anything, a key among others.
      return Fail("unknown option " + argument.substr(0, argument.find('=')));
    } else {
      return Fail("unexpected argument " + Shown(argument));
    }
  }
  if (options.help || options.version) return options;
  if (options.region && options.request) {
    return Fail("--region and --request: the region is the request's own");
  }
  if (options.connect && !options.region && !options.request) {
    return Fail("--connect needs --region or --request");
  }
  return options;
}

}  // namespace check
