// Loads libcurl when the tool first needs it, not when the process starts.
//
// Loading libcurl and the thirty-odd libraries it depends on costs more than everything else a
// run that ends before sending does (a decode failure, a missing parameter, a configuration
// error). So the tool does not link against libcurl: it defines the few libcurl functions it
// calls here, and each of them loads the library on first use and forwards the call.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

namespace {

// The functions the tool calls, with the value each gives when libcurl cannot be loaded.
#define SES_CURL_FUNCTIONS(X)                                                               \
  X(curl_global_init, CURLcode, (long flags), (flags), CURLE_FAILED_INIT)                     \
  X(curl_easy_init, CURL*, (void), (), nullptr)                                              \
  X(curl_easy_cleanup, void, (CURL * handle), (handle), )                                    \
  X(curl_easy_perform, CURLcode, (CURL * handle), (handle), CURLE_FAILED_INIT)               \
  X(curl_free, void, (void* p), (p), )                                                       \
  X(curl_slist_append, curl_slist*, (curl_slist * list, const char* text), (list, text),    \
    nullptr)                                                                                 \
  X(curl_slist_free_all, void, (curl_slist * list), (list), )                                \
  X(curl_multi_init, CURLM*, (void), (), nullptr)                                            \
  X(curl_multi_cleanup, CURLMcode, (CURLM * multi), (multi), CURLM_INTERNAL_ERROR)           \
  X(curl_multi_add_handle, CURLMcode, (CURLM * multi, CURL * easy), (multi, easy),          \
    CURLM_INTERNAL_ERROR)                                                                    \
  X(curl_multi_remove_handle, CURLMcode, (CURLM * multi, CURL * easy), (multi, easy),       \
    CURLM_INTERNAL_ERROR)                                                                    \
  X(curl_multi_perform, CURLMcode, (CURLM * multi, int* running), (multi, running),         \
    CURLM_INTERNAL_ERROR)                                                                    \
  X(curl_multi_poll, CURLMcode,                                                              \
    (CURLM * multi, struct curl_waitfd * fds, unsigned int nfds, int timeout_ms, int* numfds), \
    (multi, fds, nfds, timeout_ms, numfds), CURLM_INTERNAL_ERROR)                            \
  X(curl_multi_info_read, CURLMsg*, (CURLM * multi, int* left), (multi, left), nullptr)      \
  X(curl_url, CURLU*, (void), (), nullptr)                                                   \
  X(curl_url_cleanup, void, (CURLU * url), (url), )                                          \
  X(curl_url_get, CURLUcode, (CURLU* url, CURLUPart what, char** part, unsigned int flags), \
    (url, what, part, flags), CURLUE_OUT_OF_MEMORY)                                          \
  X(curl_url_set, CURLUcode, (CURLU * url, CURLUPart what, const char* part, unsigned int flags), \
    (url, what, part, flags), CURLUE_OUT_OF_MEMORY)

#define SES_CURL_STRERROR(X)                      \
  X(curl_easy_strerror, CURLcode)                 \
  X(curl_multi_strerror, CURLMcode)               \
  X(curl_url_strerror, CURLUcode)

// Options and information items carry their argument's type in their number.
using EasySetopt = CURLcode (*)(CURL*, CURLoption, ...);
using EasyGetinfo = CURLcode (*)(CURL*, CURLINFO, ...);
using MultiSetopt = CURLMcode (*)(CURLM*, CURLMoption, ...);

struct Library {
#define SES_CURL_MEMBER(name, result, params, args, fallback) result(*name) params = nullptr;
  SES_CURL_FUNCTIONS(SES_CURL_MEMBER)
#undef SES_CURL_MEMBER
#define SES_CURL_STRERROR_MEMBER(name, code) const char* (*name)(code) = nullptr;
  SES_CURL_STRERROR(SES_CURL_STRERROR_MEMBER)
#undef SES_CURL_STRERROR_MEMBER
  EasySetopt curl_easy_setopt = nullptr;
  EasyGetinfo curl_easy_getinfo = nullptr;
  MultiSetopt curl_multi_setopt = nullptr;
  bool loaded = false;
  std::string failure;
};

template <typename T>
bool Bind(void* handle, const char* name, T& target) {
  target = reinterpret_cast<T>(dlsym(handle, name));
  return target != nullptr;
}

const Library& Curl() {
  static Library library;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      library.failure = std::string("libcurl could not be loaded: ") + (why ? why : "unknown");
      return;
    }
    bool ok = true;
#define SES_CURL_BIND(name, ...) ok = Bind(handle, #name, library.name) && ok;
    SES_CURL_FUNCTIONS(SES_CURL_BIND)
#undef SES_CURL_BIND
#define SES_CURL_BIND_STRERROR(name, code) ok = Bind(handle, #name, library.name) && ok;
    SES_CURL_STRERROR(SES_CURL_BIND_STRERROR)
#undef SES_CURL_BIND_STRERROR
    ok = Bind(handle, "curl_easy_setopt", library.curl_easy_setopt) && ok;
    ok = Bind(handle, "curl_easy_getinfo", library.curl_easy_getinfo) && ok;
    ok = Bind(handle, "curl_multi_setopt", library.curl_multi_setopt) && ok;
    if (!ok) {
      library = Library{};
      library.failure = "libcurl could not be loaded: a function is missing";
      return;
    }
    library.loaded = true;
  });
  return library;
}

}  // namespace

extern "C" {

#define SES_CURL_FORWARD(name, result, params, args, fallback) \
  result name params {                                         \
    const Library& curl = Curl();                              \
    if (!curl.loaded) return fallback;                         \
    return curl.name args;                                     \
  }
SES_CURL_FUNCTIONS(SES_CURL_FORWARD)
#undef SES_CURL_FORWARD

#define SES_CURL_FORWARD_STRERROR(name, code)             \
  const char* name(code value) {                          \
    const Library& curl = Curl();                         \
    if (!curl.loaded) return curl.failure.c_str();        \
    return curl.name(value);                              \
  }
SES_CURL_STRERROR(SES_CURL_FORWARD_STRERROR)
#undef SES_CURL_FORWARD_STRERROR

// libcurl declares these with an enum before the "...", which clang flags for va_start; an
// enum of int's size is passed exactly as the int it promotes to on every ABI libcurl runs on.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The option's number tells the type of its one argument: longs below 10000, then object
// pointers, function pointers, curl_off_t values and blobs, 10000 apart.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const Library& curl = Curl();
  if (!curl.loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = curl.curl_easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = curl.curl_easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = curl.curl_easy_setopt(handle, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = curl.curl_easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    rc = curl.curl_easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  const Library& curl = Curl();
  if (!curl.loaded) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  CURLMcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = curl.curl_multi_setopt(multi, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = curl.curl_multi_setopt(multi, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = curl.curl_multi_setopt(multi, option, va_arg(args, void (*)()));
  } else {
    rc = curl.curl_multi_setopt(multi, option, va_arg(args, curl_off_t));
  }
  va_end(args);
  return rc;
}

// Every information item is read through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const Library& curl = Curl();
  if (!curl.loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode rc = curl.curl_easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

}  // extern "C"
