/*
 * Turns the command line into an Options value, or into an error text at the first argument it
 * cannot take. One pass over the arguments sets flags and the region, refusing repeats as it goes.
 * The rule that ties --connect to --region is checked only after the pass, so the order of the
 * options does not matter. Nothing is printed here: the usage text is a constant, and help and
 * version come back as flags for the caller to act on.
 */
#include "check/options.h"

namespace check {

const std::string_view kUsage =
    "usage: ses-send-check [--region REGION] [--connect] [--json]\n"
    "       ses-send-check --help | --version\n"
    "\n"
    "Shows what a send of ses-send would do from here, as the account that runs this: the\n"
    "files and the profile it reads, every setting and where it came from, and the endpoint\n"
    "for REGION. Sends nothing and takes no keys.\n"
    "\n"
    "  --region REGION  the region of the requests to check; needed for the endpoint\n"
    "  --connect        also look the endpoint's host up, connect (through the proxy where one\n"
    "                   applies) and complete the TLS handshake, then close without a request\n"
    "  --json           the report as one JSON object\n"
    "\n"
    "Exit status: 0 when everything checked is usable, 1 when a send would fail, 2 for a usage\n"
    "error. See man ses-send-check.\n";

Result<Options> ParseOptions(const std::vector<std::string>& arguments) {
  Options options;
  // Sets the flag on first use and fails on the second, so a flag's own value serves as the record
  // that it was seen.
  auto once = [](bool& flag, std::string_view name) -> Result<void> {
    if (flag) return Fail(std::string(name) + " given twice");
    flag = true;
    return {};
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    Result<void> taken;
    // The "=" belongs to the prefix, so a longer word such as --regions is not taken for this
    // option and ends as unknown.
    if (argument == "--region" || argument.starts_with("--region=")) {
      if (options.region) return Fail("--region given twice");
      if (argument != "--region") {
        options.region = argument.substr(std::string_view("--region=").size());
      } else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) {
        // Moves i onto the value so that the loop does not read it again as an argument. A next
        // argument starting with "--" is not taken as the value: "--region --json" fails.
        options.region = arguments[++i];
      } else {
        return Fail("--region needs a region");
      }
      // Catches both "--region=" and an empty string given as the next argument.
      if (options.region->empty()) return Fail("--region needs a region");
    } else if (argument == "--connect") {
      taken = once(options.connect, argument);
    } else if (argument == "--json") {
      taken = once(options.json, argument);
    } else if (argument == "--help" || argument == "-h") {
      // Both spellings share one flag, so "-h --help" fails with "--help given twice".
      taken = once(options.help, "--help");
    } else if (argument == "--version") {
      taken = once(options.version, argument);
    } else if (argument.starts_with("-")) {
      // Only the name: what follows "=" could be anything, a key among others.
      return Fail("unknown option " + argument.substr(0, argument.find('=')));
    } else {
      // Unlike the unknown option above, the argument itself is left out of the message
      // altogether.
      return Fail("unexpected argument: only the options below are taken");
    }
    // The --region branch leaves taken at its default, which is success, so only a repeated flag
    // fails here.
    if (!taken) return tl::make_unexpected(taken.error());
  }
  // With --help or --version the missing region is let pass.
  if (options.connect && !options.region && !options.help && !options.version) {
    return Fail("--connect needs --region");
  }
  return options;
}

}  // namespace check
