#include "host_app/curl_library.h"

#include <dlfcn.h>

#include <utility>

#include "host_app/truncated_message.h"
#include "logging/log.h"

namespace tessaran {
namespace {

template <class Function>
bool lookUp(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  return function != nullptr;
}

std::optional<CurlLibrary> openCurl() {
  const Log log("curl");
  // Never closed: libcurl's global state lives until the process ends.
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* failure = dlerror();
    log.error("cannot load libcurl", LogMetadata{{"detail", truncatedMessage(failure ? failure : "")}});
    return std::nullopt;
  }
  CurlLibrary curl;
  decltype(&::curl_global_init) globalInit = nullptr;
  const bool complete =
      lookUp(handle, "curl_global_init", globalInit) && lookUp(handle, "curl_easy_init", curl.easy_init) &&
      lookUp(handle, "curl_easy_setopt", curl.easy_setopt) && lookUp(handle, "curl_easy_perform", curl.easy_perform) &&
      lookUp(handle, "curl_easy_getinfo", curl.easy_getinfo) &&
      lookUp(handle, "curl_easy_strerror", curl.easy_strerror) &&
      lookUp(handle, "curl_easy_cleanup", curl.easy_cleanup) &&
      lookUp(handle, "curl_slist_append", curl.slist_append) &&
      lookUp(handle, "curl_slist_free_all", curl.slist_free_all) && lookUp(handle, "curl_url", curl.url) &&
      lookUp(handle, "curl_url_set", curl.url_set) && lookUp(handle, "curl_url_get", curl.url_get) &&
      lookUp(handle, "curl_url_cleanup", curl.url_cleanup) && lookUp(handle, "curl_free", curl.free);
  if (!complete) {
    log.error("libcurl lacks a function the host calls");
    return std::nullopt;
  }
  globalInit(CURL_GLOBAL_DEFAULT);
  return curl;
}

}  // namespace

const CurlLibrary* curlLibrary() {
  static const std::optional<CurlLibrary> curl = openCurl();
  return curl ? &*curl : nullptr;
}

std::optional<CurlURL> CurlURL::parse(const std::string& text, unsigned int flags) {
  const CurlLibrary* curl = curlLibrary();
  if (!curl) return std::nullopt;
  CURLU* url = curl->url();
  if (!url) return std::nullopt;
  CurlURL parsed(*curl, url);
  if (curl->url_set(url, CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return std::nullopt;
  return parsed;
}

CurlURL::CurlURL(CurlURL&& other) noexcept : curl_(other.curl_), url_(std::exchange(other.url_, nullptr)) {}

CurlURL::~CurlURL() {
  if (url_) curl_.url_cleanup(url_);
}

std::optional<std::string> CurlURL::part(CURLUPart which) const {
  char* text = nullptr;
  if (curl_.url_get(url_, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_.free(text);
  return value;
}

}  // namespace tessaran
