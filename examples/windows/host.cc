// A Windows host that sends one e-mail through ses-send.exe.
//
//     host.exe TOOL TIMEOUT_SECONDS name=value...
//
// TOOL is the path of ses-send.exe; each name=value becomes one request parameter (region,
// access_key, secret_key, from, to, subject, plain_content, html_content). A real host takes
// the keys from its own secret store: the tool reads them from its standard input only.
//
// Prints one line and exits with its status:
//     sent: <MessageId>                    0   SES accepted the message
//     refused (final): <the tool's error>  1   the tool answered with a failure reply; the request,
//                                              the machine's settings or the service's refusal
//                                              must change before it is sent again
//     refused (retry): <the tool's error>  1   a temporary failure, worth a later attempt (the
//                                              message may still have gone out)
//     failed: <what went wrong>            2   no reply: the tool is missing, died or stalled
//     invalid: <what is wrong>             3   the host's own check: a parameter name the tool
//                                              does not read (the tool was not started)
//
// Build: x86_64-w64-mingw32-g++-posix -std=c++20 -municode -static -O2 host.cc -o host.exe

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view kSent = "Email sent successfully. MessageId: ";

// The names the tool reads; it ignores any other name without a word, so a misspelled one would
// quietly leave its value out of the message.
constexpr std::string_view kParameterNames[] = {
    "region", "access_key", "secret_key", "from", "to", "subject", "html_content", "plain_content",
};

// The tool gave no reply: the host's side of a failure.
struct ToolFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                 0, nullptr, nullptr);
  std::string out(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text, length);
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(code) : Utf8(message);
}

// A UTF-8 text as a JSON string.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void AppendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The reply has one fixed shape, {"result":<string or null>,"error":<string>}, so a reader of
// JSON strings is all this host needs; a host with a JSON library uses that instead.
class ReplyReader {
 public:
  explicit ReplyReader(std::string_view line) : rest_(line) {}

  bool Literal(std::string_view text) {
    if (rest_.substr(0, text.size()) != text) return false;
    rest_.remove_prefix(text.size());
    return true;
  }

  std::optional<std::string> String() {
    if (!Literal("\"")) return std::nullopt;
    std::string out;
    while (!rest_.empty()) {
      char c = rest_.front();
      rest_.remove_prefix(1);
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (rest_.empty()) return std::nullopt;
      char escape = rest_.front();
      rest_.remove_prefix(1);
      switch (escape) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::optional<unsigned long> code = Hex4();
          if (!code) return std::nullopt;
          if (*code >= 0xD800 && *code < 0xDC00 && Literal("\\u")) {
            std::optional<unsigned long> low = Hex4();
            if (!low) return std::nullopt;
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          }
          AppendUtf8(out, *code);
          break;
        }
        default: out += escape;  // \" \\ \/
      }
    }
    return std::nullopt;
  }

 private:
  std::optional<unsigned long> Hex4() {
    if (rest_.size() < 4) return std::nullopt;
    std::string digits(rest_.substr(0, 4));
    char* end = nullptr;
    unsigned long code = std::strtoul(digits.c_str(), &end, 16);
    if (end != digits.c_str() + 4) return std::nullopt;
    rest_.remove_prefix(4);
    return code;
  }

  std::string_view rest_;
};

struct Reply {
  std::optional<std::string> result;  // set only when the message was sent
  std::string error;
};

// Texts that mark a failure the tool retried as final all the same: no later try can succeed
// until a setting changes (the endpoint's scheme, the proxy, its credentials, a refused
// certificate, a CA bundle Windows cannot use). See "Handling failures" in doc/hosts.md.
constexpr std::string_view kNeedsANewSetting[] = {
    "unsupported URL scheme ", "invalid proxy URL", "unsupported proxy scheme ",
    "no host in proxy URL", "the proxy answered with status 401",
    "the proxy answered with status 403", "the proxy answered with status 407",
    " failed: certificate ", "failed to load custom CA bundle PEM file",
};

// "sent", "retry" (a temporary failure: worth a later attempt, though the message may still have
// gone out) or "final" (the request, the machine's settings or the service's refusal must change
// first).
std::string_view Classify(const Reply& reply) {
  if (reply.result) return "sent";
  std::string_view error = reply.error;
  if (error.starts_with("failed to send email: ") &&
      (error.find("exceeded maximum number of attempts, ") != std::string_view::npos ||
       error.find("failed to get rate limit token, ") != std::string_view::npos)) {
    for (std::string_view text : kNeedsANewSetting) {
      if (error.find(text) != std::string_view::npos) return "final";
    }
    return "retry";
  }
  return "final";
}

// True when the tool reads the name. The tool compares names after lower-casing them; so does
// this check, for the ASCII letters the eight names are made of.
bool KnownName(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return std::find(std::begin(kParameterNames), std::end(kParameterNames), name) !=
         std::end(kParameterNames);
}

Reply ParseReply(std::string_view line) {
  ReplyReader reader(line);
  Reply reply;
  bool ok = reader.Literal("{\"result\":");
  if (ok && !reader.Literal("null")) ok = (reply.result = reader.String()).has_value();
  std::optional<std::string> error;
  ok = ok && reader.Literal(",\"error\":") && (error = reader.String()) && reader.Literal("}");
  if (!ok) throw ToolFailure("unreadable reply " + std::string(line));
  reply.error = *error;
  return reply;
}

// An owned handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  HANDLE get() const { return handle_; }
  HANDLE* put() { Close(); return &handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void Close() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// What the talking thread shares with the host: the request in, the reply line out.
struct Exchange {
  HANDLE to_tool;    // the write end of the tool's standard input
  HANDLE from_tool;  // the read end of the tool's standard output
  std::string request;
  std::string output;
  bool got_line = false;
};

// Writes the request, closes the tool's input, and reads its output up to the first line feed.
// Runs on a thread of its own so that the host's deadline holds even while a write or a read
// blocks; stopping the tool breaks both pipes and ends the thread.
DWORD WINAPI Talk(void* context) {
  auto& exchange = *static_cast<Exchange*>(context);
  std::string_view unwritten = exchange.request;
  DWORD done = 0;
  // A tool that is gone before it read the request: what it printed, or nothing, tells.
  // The request goes in one go. A tool that is gone before it read all of it (say, after a
  // refused request) breaks the pipe: WriteFile fails (ERROR_NO_DATA) and the rest is dropped.
  while (!unwritten.empty() && WriteFile(exchange.to_tool, unwritten.data(),
                                         static_cast<DWORD>(unwritten.size()), &done, nullptr)) {
    unwritten.remove_prefix(done);
  }
  CloseHandle(exchange.to_tool);
  char buffer[4096];
  while (ReadFile(exchange.from_tool, buffer, sizeof buffer, &done, nullptr) && done > 0) {
    exchange.output.append(buffer, done);
    if (exchange.output.find('\n') != std::string::npos) {
      exchange.got_line = true;
      break;
    }
  }
  return 0;
}

// Runs the tool once and returns its decoded reply.
Reply SendEmail(const std::wstring& tool, std::string request, double timeout_seconds) {
  // The child's ends are inheritable, the host's ends are not: otherwise the child would hold
  // the host's end of its own input open and never see it close.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle stdin_read, stdin_write, stdout_read, stdout_write;
  if (!CreatePipe(stdin_read.put(), stdin_write.put(), &inheritable, 0) ||
      !CreatePipe(stdout_read.put(), stdout_write.put(), &inheritable, 0) ||
      !SetHandleInformation(stdin_write.get(), HANDLE_FLAG_INHERIT, 0) ||
      !SetHandleInformation(stdout_read.get(), HANDLE_FLAG_INHERIT, 0)) {
    throw ToolFailure("could not create pipes: " + SystemMessage(GetLastError()));
  }
  // Warning lines on standard error are dropped; NUL never fills up.
  Handle nul(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                         OPEN_EXISTING, 0, nullptr));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = stdin_read.get();
  startup.hStdOutput = stdout_write.get();
  startup.hStdError = nul.get();
  PROCESS_INFORMATION info{};
  std::wstring command_line = L"\"" + tool + L"\"";
  if (!CreateProcessW(tool.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &info)) {
    throw ToolFailure("could not start " + Utf8(tool) + ": " + SystemMessage(GetLastError()));
  }
  Handle process(info.hProcess);
  CloseHandle(info.hThread);
  // Only the child holds its ends now, so its exit breaks the pipes.
  stdin_read.Close();
  stdout_write.Close();
  nul.Close();

  // Talk() closes the tool's input once the request is written.
  Exchange exchange{.to_tool = stdin_write.release(), .from_tool = stdout_read.get(),
                    .request = std::move(request), .output = {}};
  Handle talker(CreateThread(nullptr, 0, Talk, &exchange, 0, nullptr));
  if (talker.get() == nullptr) {
    CloseHandle(exchange.to_tool);
    TerminateProcess(process.get(), 1);
    throw ToolFailure("could not start a thread: " + SystemMessage(GetLastError()));
  }
  const DWORD timeout_ms = static_cast<DWORD>(timeout_seconds * 1000);
  if (WaitForSingleObject(talker.get(), timeout_ms) == WAIT_TIMEOUT) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(talker.get(), INFINITE);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", timeout_seconds);
    throw ToolFailure(std::string("no reply within ") + seconds + " s; the tool was stopped");
  }
  if (!exchange.got_line) {
    DWORD code = 0;
    WaitForSingleObject(process.get(), 5000);
    GetExitCodeProcess(process.get(), &code);
    throw ToolFailure("the tool ended without a reply (exit code " + std::to_string(code) + ")");
  }
  return ParseReply(std::string_view(exchange.output).substr(0, exchange.output.find('\n')));
}

int Run(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fputs("usage: host.exe TOOL TIMEOUT_SECONDS name=value...\n", stderr);
    return 2;
  }
  // The request is UTF-8, whatever the console's code page.
  std::string request = "{\"params\":[";
  for (int i = 3; i < argc; ++i) {
    std::wstring_view pair = argv[i];
    std::size_t equals = pair.find(L'=');
    std::wstring_view value = equals == std::wstring_view::npos ? L"" : pair.substr(equals + 1);
    const std::string name = Utf8(pair.substr(0, equals));
    if (!KnownName(name)) {
      std::string names;
      for (std::string_view known : kParameterNames) {
        names.append(names.empty() ? "" : ", ").append(known);
      }
      std::printf("invalid: unknown parameter name %s; ses-send reads %s\n",
                  JsonString(name).c_str(), names.c_str());
      return 3;
    }
    if (i > 3) request += ',';
    request += "{\"inputname\":" + JsonString(name) + ",\"compvalue\":" + JsonString(Utf8(value)) +
               "}";
  }
  request += "]}";

  Reply reply;
  try {
    reply = SendEmail(argv[1], std::move(request), _wtof(argv[2]));
  } catch (const ToolFailure& failure) {
    std::printf("failed: %s\n", failure.what());
    return 2;
  }
  // "result" is set only on success; the exit code of the tool is always 0.
  const std::string_view kind = Classify(reply);
  if (kind == "sent") {
    std::string_view id = *reply.result;
    if (id.starts_with(kSent)) id.remove_prefix(kSent.size());
    std::printf("sent: %.*s\n", static_cast<int>(id.size()), id.data());
    return 0;
  }
  std::printf("refused (%.*s): %s\n", static_cast<int>(kind.size()), kind.data(),
              reply.error.c_str());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // UTF-8 bytes and "\n" as they are
  return Run(argc, argv);
}
