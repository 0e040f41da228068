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
  // The options that take a value, as "--name VALUE" or "--name=VALUE".
  struct Valued {
    std::string_view name;
    std::optional<std::string> Options::*field;
    std::string_view missing;  // what a usage error says when the value is not there
  };
  const Valued valued[] = {
      {"--region", &Options::region, "--region needs a region"},
      {"--request", &Options::request, "--request needs a file (- for standard input)"},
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
  auto twice = [](std::string_view name) { return Fail(std::string(name) + " given twice"); };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const std::string_view name = std::string_view(argument).substr(0, argument.find('='));
    if (const auto option = std::ranges::find(valued, name, &Valued::name);
        option != std::end(valued)) {
      std::optional<std::string>& value = options.*(option->field);
      if (value) return twice(name);
      if (name.size() < argument.size()) {
        value = argument.substr(name.size() + 1);
      } else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) {
        value = arguments[++i];
      }
      if (!value || value->empty()) return Fail(std::string(option->missing));
      continue;
    }
    const auto flag = std::ranges::find_if(flags, [&](const Flag& candidate) {
      return std::ranges::count(candidate.names, argument);
    });
    if (flag != std::end(flags)) {
      bool& set = options.*(flag->field);
      if (set) return twice(flag->names.front());
      set = true;
    } else if (argument.starts_with("-")) {
      // Only the name: what follows "=" could be anything, a key among others.
      return Fail("unknown option " + std::string(name));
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
