#include "platform/curl_loader.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include "platform/no_destructor.h"

namespace quillon {
namespace {

// The library's file name: its ABI version has been 4 since 2006.
constexpr char kLibrary[] = "libcurl.so.4";

struct Library {
  void* handle = nullptr;
  std::string error;  // why handle is null
};

const Library& library() {
  // Never destroyed: detached relay threads may still call into libcurl while the process exits.
  static const NoDestructor<Library> loaded([] {
    Library lib;
    lib.handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) {
      const char* cause = ::dlerror();
      lib.error = cause != nullptr ? cause : kLibrary;
    }
    return lib;
  }());
  return *loaded;
}

// The library's own `name`, of type Fn; null when the library or the symbol is missing.
template <typename Fn>
Fn resolve(const char* name) {
  void* handle = library().handle;
  return handle == nullptr ? nullptr : reinterpret_cast<Fn>(::dlsym(handle, name));
}

constexpr char kNotLoaded[] = "libcurl is not loaded";

}  // namespace

Status loadCurl() {
  const Library& lib = library();
  if (lib.handle == nullptr) return Status::error("libcurl could not be loaded: " + lib.error);
  return Status();
}

}  // namespace quillon

using quillon::resolve;

// Each forwarder resolves its function once, on its first call. The names are in parentheses so
// that curl.h's function-like macros of the same names stay out of the way.
#define REAL(name) static const auto real = resolve<decltype(&::name)>(#name)

extern "C" {

CURLcode curl_global_init(long flags) {
  REAL(curl_global_init);
  return real != nullptr ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  REAL(curl_easy_init);
  return real != nullptr ? real() : nullptr;
}

// The prototypes below are libcurl's own, with an enum before the "...". Clang calls va_start on
// such a parameter undefined, as the enum is promoted when passed; the GCC and Clang builtin only
// marks where the named parameters end and never reads it, so the warning is off for these three.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"

// The option's number tells the type of its one argument, which is how libcurl reads it too.
CURLcode(curl_easy_setopt)(CURL* easy, CURLoption option, ...) {
  REAL(curl_easy_setopt);
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = real(easy, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = real(easy, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = real(easy, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = real(easy, option, va_arg(args, curl_off_t));
  } else {
    code = real(easy, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Every CURLINFO takes a pointer to where the answer goes.
CURLcode(curl_easy_getinfo)(CURL* easy, CURLINFO info, ...) {
  REAL(curl_easy_getinfo);
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode code = real(easy, info, va_arg(args, void*));
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* easy) {
  REAL(curl_easy_perform);
  return real != nullptr ? real(easy) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL* easy, int bitmask) {
  REAL(curl_easy_pause);
  return real != nullptr ? real(easy, bitmask) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL* easy) {
  REAL(curl_easy_reset);
  if (real != nullptr) real(easy);
}

void curl_easy_cleanup(CURL* easy) {
  REAL(curl_easy_cleanup);
  if (real != nullptr) real(easy);
}

const char* curl_easy_strerror(CURLcode code) {
  REAL(curl_easy_strerror);
  return real != nullptr ? real(code) : quillon::kNotLoaded;
}

CURLSH* curl_share_init() {
  REAL(curl_share_init);
  return real != nullptr ? real() : nullptr;
}

CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
  REAL(curl_share_setopt);
  if (real == nullptr) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode code;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      code = real(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      code = real(share, option, va_arg(args, void (*)()));
      break;
    default:
      code = real(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return code;
}

#pragma GCC diagnostic pop

CURLM* curl_multi_init() {
  REAL(curl_multi_init);
  return real != nullptr ? real() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  REAL(curl_multi_add_handle);
  return real != nullptr ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  REAL(curl_multi_remove_handle);
  return real != nullptr ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  REAL(curl_multi_perform);
  return real != nullptr ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extraCount, int timeoutMs,
                          int* ready) {
  REAL(curl_multi_poll);
  return real != nullptr ? real(multi, extra, extraCount, timeoutMs, ready) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  REAL(curl_multi_info_read);
  return real != nullptr ? real(multi, queued) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  REAL(curl_multi_cleanup);
  return real != nullptr ? real(multi) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  REAL(curl_multi_strerror);
  return real != nullptr ? real(code) : quillon::kNotLoaded;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  REAL(curl_slist_append);
  return real != nullptr ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  REAL(curl_slist_free_all);
  if (real != nullptr) real(list);
}

CURLU* curl_url() {
  REAL(curl_url);
  return real != nullptr ? real() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  REAL(curl_url_cleanup);
  if (real != nullptr) real(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  REAL(curl_url_get);
  return real != nullptr ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  REAL(curl_url_set);
  return real != nullptr ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  REAL(curl_url_strerror);
  return real != nullptr ? real(code) : quillon::kNotLoaded;
}

void curl_free(void* p) {
  REAL(curl_free);
  if (real != nullptr) real(p);
}

}  // extern "C"

#undef REAL
