// The checker's report: what a send would do from here, gathered with the code a send runs.
// Nothing in it is worked out anew: the configuration is LoadConfig's, the endpoint is the
// send's, the connection is the transport's. Every URL shows its credentials as "***", and
// keys are only ever said to be present or absent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "check/options.h"
#include "check/request.h"
#include "dispatch/config.h"
#include "http/http.h"
#include "platform/system.h"

namespace check {

// One of the shared files.
struct FileLine {
  std::string kind;  // "config", "credentials"
  std::string path;  // "" when there was none to look for
  dispatch::SharedFileOutcome::State state;
  std::string failure;  // "failed": what a send fails with
};

// One setting a send would take.
struct SettingLine {
  std::string key;    // the JSON report's name: "max_attempts"
  std::string label;  // the text report's: "maximum attempts"
  std::string value;  // "" for none
  dispatch::Origin origin;
  std::string note;  // what follows from the value, e.g. a defaults mode's timeouts
};

// One stage of the connection, in the transport's words.
struct StageLine {
  std::string stage;  // "setup", "lookup", "connect", "tunnel", "tls"
  bool ok = false;
  std::string text;
};

struct Report {
  std::string account;  // "" when the OS does not tell
  std::string home;     // "" when unknown
  std::vector<FileLine> files;

  std::string profile;
  dispatch::Origin profile_origin;
  bool profile_exists = false;
  bool profile_access_key = false;
  bool profile_secret_key = false;

  std::vector<SettingLine> settings;  // empty when the configuration does not load

  std::optional<std::string> region;
  std::string endpoint;  // the URL a send in `region` goes to; "" when there is none

  bool connect = false;  // the connection was checked (--connect)
  std::vector<StageLine> stages;
  std::vector<std::string> addresses;  // of the host dialed
  std::string tls_version;
  std::vector<std::string> chain;  // subject names, the server's first

  // What would make a send fail, each in the words the send or its transport would use;
  // empty when everything checked is usable.
  std::vector<std::string> problems;

  std::optional<RequestReport> request;  // with --request
};

// What the report is gathered with: the real ones in the program, fakes in tests.
struct Sources {
  const platform::System& sys;
  std::string account;                 // the account the process runs as
  dispatch::RegionQuery query_region;  // asked only with --connect, for defaults mode "auto"
  http::ConnectionChecker connect;     // used only with --connect
};

Report MakeReport(const Options& options, const Sources& sources);

}  // namespace check
