#include "check/options.h"

namespace check {

const std::string_view kUsage =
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
    "would refuse the request), 2 for a usage error or a request file that cannot be read.\n"
    "See man ses-send-check.\n";

Result<Options> ParseOptions(const std::vector<std::string>& arguments) {
  Options options;
  auto once = [](bool& flag, std::string_view name) -> Result<void> {
    if (flag) return Fail(std::string(name) + " given twice");
    flag = true;
    return {};
  };
  // "--name VALUE" or "--name=VALUE" at argument i, which it moves past the value.
  auto value = [&](std::size_t& i, std::string_view name, std::optional<std::string>& into,
                   std::string_view needs) -> Result<void> {
    const std::string& argument = arguments[i];
    if (into) return Fail(std::string(name) + " given twice");
    if (argument.size() > name.size()) {
      into = argument.substr(name.size() + 1);
    } else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) {
      into = arguments[++i];
    }
    if (!into || into->empty()) return Fail(std::string(name) + " needs " + std::string(needs));
    return {};
  };
  auto is = [](const std::string& argument, std::string_view name) {
    return argument == name || (argument.starts_with(name) && argument.size() > name.size() &&
                                argument[name.size()] == '=');
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    Result<void> taken;
    if (is(argument, "--region")) {
      taken = value(i, "--region", options.region, "a region");
    } else if (is(argument, "--request")) {
      taken = value(i, "--request", options.request, "a file (- for standard input)");
    } else if (argument == "--connect") {
      taken = once(options.connect, argument);
    } else if (argument == "--json") {
      taken = once(options.json, argument);
    } else if (argument == "--help" || argument == "-h") {
      taken = once(options.help, "--help");
    } else if (argument == "--version") {
      taken = once(options.version, argument);
    } else if (argument.starts_with("-")) {
      // Only the name: what follows "=" could be anything, a key among others.
      return Fail("unknown option " + argument.substr(0, argument.find('=')));
    } else {
      return Fail("unexpected argument: only the options below are taken");
    }
    if (!taken) return tl::make_unexpected(taken.error());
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
