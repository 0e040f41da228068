// The shared AWS configuration and credentials files: an INI-like text of bracketed sections
// and "key = value" lines, read into profiles, SSO sessions and services sections.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/system.h"

namespace dispatch {

struct SharedProperty {
  std::string value;
  // Indented "key = value" lines under a key whose own value is empty, as in
  //   ses =
  //     endpoint_url = https://...
  std::map<std::string, std::string, std::less<>> sub;
};

using SharedSection = std::map<std::string, SharedProperty, std::less<>>;

struct SharedFiles {
  std::map<std::string, SharedSection, std::less<>> profiles;      // by profile name
  std::map<std::string, SharedSection, std::less<>> sso_sessions;  // "[sso-session NAME]"
  std::map<std::string, SharedSection, std::less<>> services;      // "[services NAME]"
};

// The configuration file names profiles "[profile NAME]" and "[default]" and also holds
// SSO-session and services sections; the credentials file names profiles "[NAME]" alone.
enum class SharedFileKind { kConfig, kCredentials };

// Reads one file's text, after the UTF-8 byte-order mark it may start with. Lines that fit no
// form, and sections of no known kind, are skipped, so this cannot fail. The text is read as
// bytes: a UTF-16 file yields nothing.
SharedFiles ParseSharedFile(std::string_view text, SharedFileKind kind);

// Adds `over` to `into`, key by key; where both have a key, `over`'s value wins.
void MergeSharedFiles(SharedFiles& into, const SharedFiles& over);

// The value of a key in a section, "" when absent.
std::string_view Lookup(const SharedSection& section, std::string_view key);

struct SharedFilePaths {
  std::string config;       // "" for none
  std::string credentials;  // "" for none
};

// The most a shared file may hold; real ones are a few kilobytes, so a larger one is the wrong
// file (a device, a log) and fails the load.
inline constexpr std::size_t kMaxSharedFileBytes = std::size_t{4} << 20;

// What became of one of the shared files in a load.
struct SharedFileOutcome {
  enum class State {
    kNone,       // no path to look at (no home directory and no variable naming one)
    kNotLooked,  // the load failed before it came to this file
    kRead,
    kAbsent,      // there is no such file: the load goes on without it
    kUnopenable,  // something is there that cannot be opened (`reason`): the load goes on
                  // without it, as without a file that is absent
    kFailed,      // it opened but could not be read: the load fails with `failure`
  };
  State state = State::kNotLooked;
  std::string failure;
  std::string reason;            // kUnopenable: the operating system's words
  bool byte_order_mark = false;  // kRead: it starts with a UTF-8 byte-order mark, passed over
  bool utf16 = false;            // kRead: it looks like UTF-16, in which no setting is found
};

struct SharedFileOutcomes {
  SharedFileOutcome config;
  SharedFileOutcome credentials;
};

// Reads the configuration file, then the credentials file, whose values win. A file that is
// absent or cannot be opened is skipped; one that opens but cannot be read, or holds more than
// kMaxSharedFileBytes, fails the load with "failed to load shared config file, <path>, read all:
// <the reader's description>" ("read <path>: file is larger than 4194304 bytes" for the latter).
// With `outcomes`, says there what became of each file; the load then looks at the credentials
// file even after the configuration file failed it, and still fails with the first failure.
Result<SharedFiles> LoadSharedFiles(const platform::System& sys, const SharedFilePaths& paths,
                                    SharedFileOutcomes* outcomes = nullptr);

}  // namespace dispatch
