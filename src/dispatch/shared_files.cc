#include "dispatch/shared_files.h"

#include <optional>
#include <tuple>
#include <utility>

#include "common/text_encoding.h"

namespace dispatch {
namespace {

// Leaves out '\r', which Trim handles by itself, so a carriage return neither counts as
// indentation nor introduces a comment.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Also drops '\r', which is how files with CRLF line ends are read, since lines are split at '\n'
// alone. The result is a view into the same text.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool IsComment(std::string_view trimmed) {
  return !trimmed.empty() && (trimmed[0] == '#' || trimmed[0] == ';');
}

// A "#" or ";" after a blank starts a comment; inside a word (a URL's "#fragment") it does not.
std::string_view StripComment(std::string_view value) {
  for (std::size_t i = 1; i < value.size(); ++i) {
    if ((value[i] == '#' || value[i] == ';') && IsBlank(value[i - 1])) {
      return Trim(value.substr(0, i));
    }
  }
  return value;
}

// Holds copies, because the views it is made from point into text that need not outlive the parse.
struct KeyValue {
  std::string key;
  std::string value;
};

// Splits at the first "=", so "a = b=c" gives the key "a" and the value "b=c". An empty value is
// accepted, as it may open a nested block; an empty key is not.
std::optional<KeyValue> SplitProperty(std::string_view trimmed) {
  std::size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = Trim(trimmed.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return KeyValue{std::string(key), std::string(StripComment(Trim(trimmed.substr(eq + 1))))};
}

// "profile  NAME" yields "NAME" for the prefix "profile"; anything else yields nothing.
std::optional<std::string_view> NameAfter(std::string_view header, std::string_view prefix) {
  // The length test comes first, so that the character after the prefix exists when it is read.
  // That character must be a blank, which keeps "profiles x" from passing as a profile.
  if (header.size() <= prefix.size() || header.substr(0, prefix.size()) != prefix ||
      !IsBlank(header[prefix.size()])) {
    return std::nullopt;
  }
  std::string_view name = Trim(header.substr(prefix.size()));
  if (name.empty()) return std::nullopt;
  return name;
}

// Takes one file: a call to Line for each line in file order, then Finish once.
class Parser {
 public:
  explicit Parser(SharedFileKind kind) : kind_(kind) {}

  void Line(std::string_view line) {
    std::string_view trimmed = Trim(line);
    // Returns before `last_` is touched, so an empty line or a comment between a key and its
    // indented lines does not end the value.
    if (trimmed.empty() || IsComment(trimmed)) return;
    // `line` cannot be empty here, since its trimmed form is not. With no key to continue, an
    // indented line falls through and is read like any other.
    if (IsBlank(line.front()) && last_ != nullptr) return Indented(trimmed);
    // Cleared even if the line turns out to be malformed; otherwise indented lines after it would
    // be added to an earlier key.
    last_ = nullptr;
    if (trimmed.front() == '[') return Header(trimmed);
    std::optional<KeyValue> property = SplitProperty(trimmed);
    if (!property || current_ == nullptr) return;
    // A repeated key replaces the whole property, nested lines included. The address stays good
    // while more keys are added, because std::map does not move its elements.
    last_ = &((*current_)[property->key] = SharedProperty{std::move(property->value), {}});
  }

  SharedFiles Finish() {
    // "[profile default]" replaces "[default]" wherever the two stand in the file.
    if (!profile_default_seen_ && plain_default_seen_) {
      files_.profiles["default"] = std::move(plain_default_);
    }
    // The move has to be spelled out because `files_` is a member. It leaves the parser emptied,
    // so this is the last call on it.
    return std::move(files_);
  }

 private:
  // An indented line after a key: a nested "key = value" under a key with an empty value,
  // else the next line of that key's value.
  void Indented(std::string_view trimmed) {
    // After "ses =", the line "  endpoint_url = u" goes into `sub`. A nested line without a key
    // and "=" is dropped and does not become a value.
    if (last_->value.empty() || !last_->sub.empty()) {
      if (std::optional<KeyValue> sub = SplitProperty(trimmed)) {
        last_->sub[sub->key] = std::move(sub->value);
      }
      return;
    }
    // Continuation lines are joined by a line feed and not split at "=": the value "a" followed by
    // "  b = c" becomes "a\nb = c".
    last_->value.append("\n").append(StripComment(trimmed));
  }

  void Header(std::string_view trimmed) {
    // Until a good header follows, keys belong to no section, so a broken header never
    // hands its keys to the section above it.
    current_ = nullptr;
    std::size_t close = trimmed.find(']');
    if (close == std::string_view::npos) return;
    std::string_view after = Trim(trimmed.substr(close + 1));
    if (!after.empty() && !IsComment(after)) return;
    // `close` is at least 1, as position 0 holds the "[". For "[profile dev]" it is 12, so 11
    // characters are taken: "profile dev".
    std::string_view name = Trim(trimmed.substr(1, close - 1));
    if (name.empty()) return;

    if (kind_ == SharedFileKind::kCredentials) {
      // The lookup creates the section or finds the existing one, so a repeated header adds to its
      // section and a header without keys still leaves an empty one.
      current_ = &files_.profiles[std::string(name)];
    } else if (name == "default") {
      plain_default_seen_ = true;
      current_ = &plain_default_;
    } else if (std::optional<std::string_view> profile = NameAfter(name, "profile")) {
      // Once true it stays true, whatever profiles follow, because Finish needs to know about the
      // whole file.
      profile_default_seen_ = profile_default_seen_ || *profile == "default";
      current_ = &files_.profiles[std::string(*profile)];
    } else if (std::optional<std::string_view> session = NameAfter(name, "sso-session")) {
      current_ = &files_.sso_sessions[std::string(*session)];
    } else if (std::optional<std::string_view> services = NameAfter(name, "services")) {
      current_ = &files_.services[std::string(*services)];
    }
  }

  SharedFileKind kind_;
  SharedFiles files_;
  // Kept out of `files_` because a "[profile default]" further down may still displace it.
  SharedSection plain_default_;
  bool plain_default_seen_ = false;
  bool profile_default_seen_ = false;
  SharedSection* current_ = nullptr;  // where keys go; null inside a skipped section
  SharedProperty* last_ = nullptr;    // the key that indented lines continue
};

void MergeSections(std::map<std::string, SharedSection, std::less<>>& into,
                   const std::map<std::string, SharedSection, std::less<>>& over) {
  for (const auto& [name, section] : over) {
    // Creates the section even when `over` has no keys in it, so its name survives the merge.
    SharedSection& target = into[name];
    // Replaces the property as a whole: nested entries from `into` are not combined with those
    // from `over`.
    for (const auto& [key, property] : section) target[key] = property;
  }
}

}  // namespace

SharedFiles ParseSharedFile(std::string_view text, SharedFileKind kind) {
  Parser parser(kind);
  // Notepad and PowerShell 5.1 write one; in front of "[default]" it would hide the section.
  if (text_encoding::StartsWithUtf8Bom(text)) text.remove_prefix(text_encoding::kUtf8Bom.size());
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    parser.Line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return parser.Finish();
}

void MergeSharedFiles(SharedFiles& into, const SharedFiles& over) {
  MergeSections(into.profiles, over.profiles);
  MergeSections(into.sso_sessions, over.sso_sessions);
  MergeSections(into.services, over.services);
}

// The view points into `section` and is good only as long as that property is unchanged. An absent
// key and an empty value look the same to the caller.
std::string_view Lookup(const SharedSection& section, std::string_view key) {
  auto it = section.find(key);
  return it == section.end() ? std::string_view() : std::string_view(it->second.value);
}

Result<SharedFiles> LoadSharedFiles(const platform::System& sys, const SharedFilePaths& paths,
                                    SharedFileOutcomes* outcomes) {
  using State = SharedFileOutcome::State;
  SharedFileOutcomes unused;
  SharedFileOutcomes& told = outcomes ? *outcomes : unused;
  SharedFiles files;
  std::optional<Error> failure;
  const std::tuple<const std::string*, SharedFileKind, SharedFileOutcome*> sources[] = {
      {&paths.config, SharedFileKind::kConfig, &told.config},
      {&paths.credentials, SharedFileKind::kCredentials, &told.credentials},
  };
  for (const auto& [path, kind, outcome] : sources) {
    *outcome = {.state = path->empty() ? State::kNone : State::kNotLooked};
    if (path->empty() || (failure && !outcomes)) continue;
    tl::expected<std::string, platform::FileError> text = sys.ReadFile(*path, kMaxSharedFileBytes);
    if (!text) {
      if (text.error().kind == platform::FileError::Kind::kAbsent) {
        outcome->state = State::kAbsent;
        continue;
      }
      if (text.error().kind == platform::FileError::Kind::kCannotOpen) {
        outcome->state = State::kUnopenable;
        outcome->reason = text.error().reason;
        continue;
      }
      outcome->state = State::kFailed;
      outcome->failure =
          "failed to load shared config file, " + *path + ", read all: " + text.error().text;
      if (!failure) failure = Error{outcome->failure};
      continue;
    }
    outcome->state = State::kRead;
    outcome->byte_order_mark = text_encoding::StartsWithUtf8Bom(*text);
    outcome->utf16 = text_encoding::LooksLikeUtf16(*text);
    if (!failure) MergeSharedFiles(files, ParseSharedFile(*text, kind));
  }
  if (failure) return tl::make_unexpected(std::move(*failure));
  return files;
}

}  // namespace dispatch
