/*
 * Turns a finished Report into text for a person or into one JSON object; in both, the verdict is
 * whether report.problems is empty. Small helpers pick the words for enum values, and some serve
 * both forms (StateName, Presence), so a word changed there changes the JSON too. RenderText
 * builds each line and hands it to Lines, which escapes and ends it. RenderJson writes keys and
 * values in order to Json, which places the commas and escapes the strings.
 */
#include "check/render.h"

#include <string_view>

#include "check/json.h"
#include "common/printable.h"

namespace check {
namespace {

using dispatch::Origin;
using State = dispatch::SharedFileOutcome::State;

// The JSON report's name of a file's state, and the text report's word for it.
std::string_view StateName(State state) {
  // With no default label, a compiler that warns about unhandled enumerators can point out a new
  // state; the return after the switch covers a value outside the enumeration.
  switch (state) {
    case State::kNone:
      return "none";
    case State::kNotLooked:
      return "not read";
    case State::kRead:
      return "read";
    case State::kAbsent:
      return "absent";
    case State::kUnopenable:
      return "unreadable";
    case State::kFailed:
      return "failed";
  }
  return "none";
}

// The JSON word for the kind of origin alone; the variable's or setting's name goes under a key of
// its own in OriginJson.
std::string_view SourceName(const Origin& origin) {
  switch (origin.kind) {
    case Origin::Kind::kVariable:
      return "variable";
    case Origin::Kind::kProfile:
      return "profile";
    case Origin::Kind::kDefault:
      break;
  }
  return "default";
}

// "from AWS_MAX_ATTEMPTS", "from the profile's max_attempts", "default".
std::string OriginWords(const Origin& origin) {
  switch (origin.kind) {
    case Origin::Kind::kVariable:
      return "from " + origin.name;
    case Origin::Kind::kProfile:
      return "from the profile's " + origin.name;
    case Origin::Kind::kDefault:
      break;
  }
  return "default";
}

std::string_view Presence(bool present) { return present ? "present" : "absent"; }

// "name" padded to a column, for the text report.
std::string Column(std::string_view name, std::size_t width) {
  std::string text(name);
  // A name that fills the column still gets one space, so it does not run into the value: at width
  // 18, "account" is padded with 11 spaces, and a 20-character name becomes 21 characters.
  text.resize(std::max(width, name.size() + 1), ' ');
  return text;
}

std::string Or(const std::string& value, std::string_view none) {
  return value.empty() ? std::string(none) : value;
}

// Writes two members into the object the caller has open, so it belongs between that object's Open
// and Close.
void OriginJson(Json& json, const Origin& origin) {
  json.Key("source").String(SourceName(origin));
  json.Key("from");
  // The key needs a value in either case: Json::Key leaves out the comma before what comes next,
  // so the following key would otherwise land where this value belongs.
  origin.name.empty() ? json.Null() : json.String(origin.name);
}

// The text report's lines. Each is escaped whole before its line feed: whatever came from
// outside (a path, a profile's name, a certificate's subject) shows as it is and can neither
// end the line nor move or reorder what the terminal shows.
class Lines {
 public:
  // The line feed is added after the escaping, so each call gives one line, and a call without an
  // argument a blank one. Text of several lines has to be added line by line.
  void Add(const std::string& line = "") { out_ += EscapeForTerminal(line) + "\n"; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string FileWords(const FileLine& file) {
  std::string words = file.path.empty() ? "" : file.path + ": ";
  switch (file.state) {
    case State::kNone:
      return words + "none to look for (no home directory, no variable)";
    case State::kUnopenable:
      return words + "unreadable (" + file.reason + "): a send goes on without it";
    case State::kFailed:
      return words + "failed: " + file.failure;
    case State::kRead:
      // Both remarks can apply to one file. The text gives them only for a file that was read,
      // while the JSON carries both flags for every file.
      words += "read";
      if (file.byte_order_mark) words += " (its UTF-8 byte-order mark passed over)";
      if (file.utf16) words += ", but it looks like UTF-16: a send finds no setting in it";
      return words;
    default:
      // Reached for kNotLooked and kAbsent, with the same word as in the JSON.
      return words + std::string(StateName(file.state));
  }
}

// The value a load failed on where it is no setting's: "AWS_PROFILE=nosuch", "the profile's
// retry_mode = sometimes", "the file /home/u/.aws/credentials".
std::string FailureWords(const FailureLine& failure) {
  const Origin& origin = failure.origin;
  switch (origin.kind) {
    case Origin::Kind::kVariable:
      return origin.name + "=" + failure.value;
    case Origin::Kind::kProfile:
      // Without a name there is no single setting to point at, so the words cover the credential
      // settings together and leave the value out.
      if (origin.name.empty()) return "the profile's credential settings";
      return "the profile's " + origin.name + (failure.value.empty() ? "" : " = " + failure.value);
    case Origin::Kind::kDefault:
      break;
  }
  // For a failure, kDefault means that a file is at fault, and the value is its path.
  return "the file " + failure.value;
}

// The JSON names, separate from the sentences in UnusedWords: a script matches on these, so they
// are part of the report's format.
std::string_view UnusedKindName(UnusedVariable::Kind kind) {
  switch (kind) {
    case UnusedVariable::Kind::kChecked:
      return "checked";
    case UnusedVariable::Kind::kNoSetting:
      return "no_setting";
    case UnusedVariable::Kind::kElsewhere:
      break;
  }
  return "elsewhere";
}

// AWS_REGION, for one, reads "AWS_REGION (instead: the request's region)". A name that is no
// setting gets a nearest one only where Nearest found it.
std::string UnusedWords(const UnusedVariable& variable) {
  switch (variable.kind) {
    case UnusedVariable::Kind::kChecked:
      return variable.name + " (checked, and changes nothing a send does)";
    case UnusedVariable::Kind::kNoSetting:
      return variable.name + " (no such setting" +
             (variable.instead.empty() ? "" : "; the nearest is " + variable.instead) + ")";
    case UnusedVariable::Kind::kElsewhere:
      break;
  }
  return variable.name + " (instead: " + variable.instead + ")";
}

}  // namespace

// The sections for settings, unused variables, connection, request and notes add their blank line
// inside their own condition, so one that is left out leaves no gap.
std::string RenderText(const Report& report) {
  // Holds the longest label of this column, "credentials file" with 16 characters, and two spaces.
  constexpr std::size_t kWidth = 18;
  Lines out;
  out.Add("ses-send-check " SES_SEND_VERSION
          ": what a send of ses-send would do from here (nothing is sent)");
  out.Add();
  out.Add(Column("account", kWidth) + Or(report.account, "(unknown)"));
  out.Add(Column("home directory", kWidth) + Or(report.home, "(unknown)"));
  for (const FileLine& file : report.files) {
    out.Add(Column(file.kind + " file", kWidth) + FileWords(file));
  }
  if (!report.profile.empty()) {
    std::string line = Column("profile", kWidth) + report.profile + " (" +
                       OriginWords(report.profile_origin) +
                       "): " + (report.profile_exists ? "found" : "not in the files");
    if (report.profile_exists) {
      line += "; its access key " + std::string(Presence(report.profile_access_key)) +
              ", secret key " + std::string(Presence(report.profile_secret_key)) +
              " (a send uses the request's keys)";
    }
    out.Add(line);
  }

  const std::optional<FailureLine>& failure = report.load_failure;
  // A failure is told in one of two ways: with no setting named it gets this line, otherwise the
  // heading and the FAILED mark below carry it. Settings may have been resolved before the
  // failure, so "none resolved" depends on the list.
  if (failure && failure->setting.empty()) {
    out.Add();
    out.Add(Column("settings", kWidth) + (report.settings.empty() ? "none resolved: " : "") +
            "the load failed on " + FailureWords(*failure));
  }
  if (!report.settings.empty()) {
    out.Add();
    out.Add(failure && !failure->setting.empty()
                ? "settings (as far as the load got: it failed on the one marked FAILED)"
                : "settings");
    for (const SettingLine& setting : report.settings) {
      // The column is 22 wide here, as "dual-stack endpoint" alone takes 19.
      std::string line = "  " + Column(setting.label, kWidth + 4) + Or(setting.value, "(none)") +
                         " (" + OriginWords(setting.origin) + ")";
      if (setting.failed) line += ": FAILED";
      if (!setting.note.empty()) line += ": " + setting.note;
      out.Add(line);
    }
  }
  if (!report.unused_variables.empty()) {
    std::string line;
    for (const UnusedVariable& variable : report.unused_variables) {
      line += (line.empty() ? "" : ", ") + UnusedWords(variable);
    }
    out.Add();
    out.Add(Column("set, not used", kWidth) + line);
  }

  out.Add();
  // With a region but neither an endpoint nor a load failure, nothing is printed here: the
  // endpoint rules refused, and AddEndpoint has put their words among the problems.
  if (!report.region) {
    out.Add(Column("endpoint", kWidth) +
            (report.request ? "(the request names no region)" : "(give --region to see it)"));
  } else if (!report.endpoint.empty()) {
    out.Add(Column("endpoint", kWidth) + report.endpoint + " (region " + *report.region + ")");
  } else if (report.load_failure) {
    out.Add(Column("endpoint", kWidth) + "(not known: the configuration does not load)");
  }
  // The stages can be empty although --connect was given, as when the configuration did not load;
  // the heading is then left out too.
  if (report.connect && !report.stages.empty()) {
    out.Add();
    out.Add("connection");
    for (const StageLine& stage : report.stages) {
      // Both marks are 8 characters long, so the text after them lines up; 9 holds "connect" and
      // two spaces.
      out.Add("  " + Column(stage.stage, 9) + (stage.ok ? "ok      " : "FAILED  ") + stage.text);
    }
  }

  if (report.request) {
    out.Add();
    for (const std::string& line : RequestLines(*report.request)) out.Add(line);
  }
  if (!report.notes.empty()) {
    out.Add();
    out.Add("notes");
    for (const std::string& note : report.notes) out.Add("  " + note);
  }
  out.Add();
  if (report.problems.empty()) {
    out.Add(report.connect ? "usable: everything checked would let a send through"
                           : "usable: everything checked would let a send through (--connect "
                             "also checks the connection)");
  } else {
    out.Add("a send would fail:");
    for (const std::string& problem : report.problems) out.Add("  " + problem);
  }
  return out.Take();
}

// Every top-level key is written on every run, with null or an empty value where there is nothing
// to tell, so a script can count on finding it. Json does not check brackets: each Open here needs
// its own Close.
std::string RenderJson(const Report& report) {
  Json json;
  json.Open('{');
  json.Key("version").String(SES_SEND_VERSION);
  json.Key("usable").Bool(report.problems.empty());
  json.Key("problems").Strings(report.problems);
  json.Key("account").String(report.account);
  json.Key("home").String(report.home);
  json.Key("files").Open('[');
  for (const FileLine& file : report.files) {
    json.Open('{');
    json.Key("kind").String(file.kind);
    json.Key("path").String(file.path);
    json.Key("state").String(StateName(file.state));
    // The reason and the error are the two members of a file's entry that can be missing.
    if (!file.reason.empty()) json.Key("reason").String(file.reason);
    if (!file.failure.empty()) json.Key("error").String(file.failure);
    json.Key("byte_order_mark").Bool(file.byte_order_mark);
    json.Key("utf16").Bool(file.utf16);
    json.Close('}');
  }
  json.Close(']');
  json.Key("profile").Open('{');
  json.Key("name").String(report.profile);
  OriginJson(json, report.profile_origin);
  json.Key("found").Bool(report.profile_exists);
  json.Key("access_key").String(Presence(report.profile_access_key));
  json.Key("secret_key").String(Presence(report.profile_secret_key));
  json.Close('}');
  json.Key("settings").Open('{');
  for (const SettingLine& setting : report.settings) {
    // An object keyed by setting rather than an array, so the keys must differ; AddSettings sees
    // to that with at most one line for each row of its table.
    json.Key(setting.key).Open('{');
    json.Key("value").String(setting.value);
    OriginJson(json, setting.origin);
    json.Key("note").String(setting.note);
    json.Key("failed").Bool(setting.failed);
    json.Close('}');
  }
  json.Close('}');
  // The key is written before the test, so each branch must write exactly one value.
  json.Key("load_failure");
  if (const std::optional<FailureLine>& failure = report.load_failure) {
    json.Open('{');
    json.Key("setting").StringOrNull(failure->setting);
    OriginJson(json, failure->origin);
    json.Key("value").String(failure->value);
    json.Close('}');
  } else {
    json.Null();
  }
  json.Key("ca_bundle_content").StringOrNull(report.ca_bundle_content);
  json.Key("unused_variables").Open('[');
  for (const UnusedVariable& variable : report.unused_variables) {
    json.Open('{');
    json.Key("name").String(variable.name);
    json.Key("kind").String(UnusedKindName(variable.kind));
    json.Key("instead").StringOrNull(variable.instead);
    json.Close('}');
  }
  json.Close(']');
  json.Key("region");
  report.region ? json.String(*report.region) : json.Null();
  json.Key("endpoint").StringOrNull(report.endpoint);
  json.Key("region_listed");
  // Three answers: true, false, or null where the question did not come up, as without a region or
  // with an endpoint override.
  report.region_listed ? json.Bool(*report.region_listed) : json.Null();
  json.Key("connection");
  // null means the connection was not asked for; an object with no stages means it was asked for
  // and never tried.
  if (!report.connect) {
    json.Null();
  } else {
    json.Open('{');
    json.Key("stages").Open('[');
    for (const StageLine& stage : report.stages) {
      json.Open('{');
      json.Key("stage").String(stage.stage);
      json.Key("ok").Bool(stage.ok);
      json.Key("text").String(stage.text);
      json.Close('}');
    }
    json.Close(']');
    json.Key("addresses").Strings(report.addresses);
    json.Key("tls_version").String(report.tls_version);
    json.Key("chain").Strings(report.chain);
    json.Key("proxy_answer").StringOrNull(report.proxy_answer);
    json.Close('}');
  }
  json.Key("notes").Strings(report.notes);
  json.Key("request");
  // The cast gives both branches the type void, which the conditional needs because
  // WriteRequestJson returns nothing.
  report.request ? WriteRequestJson(json, *report.request) : void(json.Null());
  json.Close('}');
  return json.Take() + "\n";
}

}  // namespace check
