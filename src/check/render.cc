#include "check/render.h"

#include <string_view>

#include "check/json.h"

namespace check {
namespace {

using dispatch::Origin;
using State = dispatch::SharedFileOutcome::State;

// The JSON report's name of a file's state, and the text report's word for it.
std::string_view StateName(State state) {
  switch (state) {
    case State::kNone:
      return "none";
    case State::kNotLooked:
      return "not read";
    case State::kRead:
      return "read";
    case State::kMissing:
      return "missing";
    case State::kFailed:
      return "failed";
  }
  return "none";
}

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
  text.resize(std::max(width, name.size() + 1), ' ');
  return text;
}

std::string Or(const std::string& value, std::string_view none) {
  return value.empty() ? std::string(none) : value;
}

void OriginJson(Json& json, const Origin& origin) {
  json.Key("source").String(SourceName(origin));
  json.Key("from");
  origin.name.empty() ? json.Null() : json.String(origin.name);
}

}  // namespace

std::string RenderText(const Report& report) {
  constexpr std::size_t kWidth = 18;
  std::string out = "ses-send-check " SES_SEND_VERSION
                    ": what a send of ses-send would do from here (nothing is sent)\n\n";
  out += Column("account", kWidth) + Or(report.account, "(unknown)") + "\n";
  out += Column("home directory", kWidth) + Or(report.home, "(unknown)") + "\n";
  for (const FileLine& file : report.files) {
    out +=
        Column(file.kind + " file", kWidth) + (file.path.empty() ? "" : file.path + ": ") +
        std::string(file.state == State::kNone ? "none to look for (no home directory, no variable)"
                                               : StateName(file.state));
    if (!file.failure.empty()) out += ": " + file.failure;
    out += "\n";
  }
  if (!report.profile.empty()) {
    out += Column("profile", kWidth) + report.profile + " (" + OriginWords(report.profile_origin) +
           "): " + (report.profile_exists ? "found" : "not in the files");
    if (report.profile_exists) {
      out += "; its access key " + std::string(Presence(report.profile_access_key)) +
             ", secret key " + std::string(Presence(report.profile_secret_key)) +
             " (a send uses the request's keys)";
    }
    out += "\n";
  }

  if (!report.settings.empty()) {
    out += "\nsettings\n";
    for (const SettingLine& setting : report.settings) {
      out += "  " + Column(setting.label, kWidth + 4) + Or(setting.value, "(none)") + " (" +
             OriginWords(setting.origin) + ")";
      if (!setting.note.empty()) out += ": " + setting.note;
      out += "\n";
    }
  }

  out += "\n";
  if (!report.region) {
    out += Column("endpoint", kWidth) +
           (report.request ? "(the request names no region)\n" : "(give --region to see it)\n");
  } else if (!report.endpoint.empty()) {
    out += Column("endpoint", kWidth) + report.endpoint + " (region " + *report.region + ")\n";
  }
  if (report.connect && !report.stages.empty()) {
    out += "\nconnection\n";
    for (const StageLine& stage : report.stages) {
      out +=
          "  " + Column(stage.stage, 9) + (stage.ok ? "ok      " : "FAILED  ") + stage.text + "\n";
    }
  }

  if (report.request) out += RenderRequestText(*report.request);

  out += "\n";
  if (report.problems.empty()) {
    out += report.connect ? "usable: everything checked would let a send through\n"
                          : "usable: everything checked would let a send through (--connect "
                            "also checks the connection)\n";
  } else {
    out += "a send would fail:\n";
    for (const std::string& problem : report.problems) out += "  " + problem + "\n";
  }
  return out;
}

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
    if (!file.failure.empty()) json.Key("error").String(file.failure);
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
    json.Key(setting.key).Open('{');
    json.Key("value").String(setting.value);
    OriginJson(json, setting.origin);
    json.Key("note").String(setting.note);
    json.Close('}');
  }
  json.Close('}');
  json.Key("region");
  report.region ? json.String(*report.region) : json.Null();
  json.Key("endpoint");
  report.endpoint.empty() ? json.Null() : json.String(report.endpoint);
  json.Key("connection");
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
    json.Close('}');
  }
  json.Key("request");
  report.request ? WriteRequestJson(json, *report.request) : void(json.Null());
  json.Close('}');
  return json.Take() + "\n";
}

}  // namespace check
