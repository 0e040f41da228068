// The checker's report: what a send would do from here, gathered with the code a send runs.
// Nothing in it is worked out anew: the configuration is LoadConfig's, the endpoint is the
// send's, the connection is the transport's. Every URL shows its credentials as "***", and
// keys are only ever said to be present or absent.
#pragma once

#include <functional>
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
  std::string reason;            // "unreadable": the operating system's words
  std::string failure;           // "failed": what a send fails with
  bool byte_order_mark = false;  // "read": a UTF-8 byte-order mark at its start, passed over
  bool utf16 = false;            // "read": it looks like UTF-16, in which a send finds nothing
};

// One setting a send would take.
struct SettingLine {
  std::string key;    // the JSON report's name: "max_attempts"
  std::string label;  // the text report's: "maximum attempts"
  std::string value;  // "" for none
  dispatch::Origin origin;
  std::string note;     // what follows from the value, e.g. a defaults mode's timeouts
  bool failed = false;  // the load failed on this value
};

// The value a load failed on, where that is no setting's: a variable or profile key that is
// only checked, the profile's name, a shared file's path.
struct FailureLine {
  std::string setting;  // the failing setting's key, "" for none
  dispatch::Origin origin;
  std::string value;  // "" for a credential setting
};

// A variable of the environment that a send does not use, though its name suggests it might.
struct UnusedVariable {
  enum class Kind {
    kElsewhere,  // another tool's, or one whose job the request does: `instead` does it
    kChecked,    // a send checks its value, and changes nothing for it
    kNoSetting,  // an AWS_ name that is no setting: `instead` is the nearest that is, or ""
  };
  std::string name;
  Kind kind = Kind::kElsewhere;
  std::string instead;  // "AWS_CA_BUNDLE", "the request's region"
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

  // The settings the load resolved, in the report's order; when it failed, those it resolved
  // before, and the one it failed on marked `failed`.
  std::vector<SettingLine> settings;
  std::optional<FailureLine> load_failure;  // set when the load failed
  std::string ca_bundle_content;  // "pem", "der", "utf-16", "neither"; "" when none was read
  std::vector<UnusedVariable> unused_variables;  // by name

  std::optional<std::string> region;
  std::string endpoint;               // the URL a send in `region` goes to; "" when there is none
  std::optional<bool> region_listed;  // with an endpoint made from the region: a partition
                                      // lists it by name

  bool connect = false;  // the connection was checked (--connect)
  std::vector<StageLine> stages;
  std::vector<std::string> addresses;  // of the host dialed
  std::string tls_version;
  std::vector<std::string> chain;  // subject names, the server's first; "" for an empty one
  std::string proxy_answer;        // the status line of a proxy that refused the tunnel

  // What a send goes on with, but the person checking should know, each once.
  std::vector<std::string> notes;
  // What would make a send fail, each in the words the send or its transport would use, each
  // once; empty when everything checked is usable.
  std::vector<std::string> problems;

  std::optional<RequestReport> request;  // with --request
};

// What the report is gathered with: the real ones in the program, fakes in tests.
struct Sources {
  const platform::System& sys;
  std::string account;                 // the account the process runs as
  dispatch::RegionQuery query_region;  // asked only with --connect, for defaults mode "auto"
  http::ConnectionChecker connect;     // used only with --connect
  // Whether the machine holds trusted roots of its own; asked only when a send would need them
  // (an https endpoint and no CA bundle). None: it does.
  std::function<bool()> system_roots;
};

Report MakeReport(const Options& options, const Sources& sources);

}  // namespace check
