/*
 * Loads libcurl at run time and wraps its URL parser in an owning type. curlLibrary() opens the
 * library on first use and hands the same function table to later callers, or null if loading
 * failed. CurlURL makes its calls through that table and frees its handle when it is destroyed.
 */
#include "host_app/curl_library.h"

#include <utility>

#include "base/dynamic_library/dynamic_library.h"
#include "host_app/truncated_message.h"
#include "logging/log.h"

namespace tessaran {
namespace {

std::optional<CurlLibrary> openCurl() {
  const Log log("curl");
  // Never closed: libcurl's global state lives until the process ends.
  std::string failure;
  const auto library = DynamicLibrary::open("libcurl.so.4", failure);
  if (!library) {
    log.error("cannot load libcurl", LogMetadata{{"detail", truncatedMessage(failure)}});
    return std::nullopt;
  }
  CurlLibrary curl;
  decltype(&::curl_global_init) globalInit = nullptr;
  // The chain stops at the first name that can't be resolved, and a partly filled table is never
  // returned, so callers needn't test single functions.
  const bool complete = library->resolve("curl_global_init", globalInit) &&
                        library->resolve("curl_easy_init", curl.easy_init) &&
                        library->resolve("curl_easy_setopt", curl.easy_setopt) &&
                        library->resolve("curl_easy_perform", curl.easy_perform) &&
                        library->resolve("curl_easy_getinfo", curl.easy_getinfo) &&
                        library->resolve("curl_easy_strerror", curl.easy_strerror) &&
                        library->resolve("curl_easy_cleanup", curl.easy_cleanup) &&
                        library->resolve("curl_slist_append", curl.slist_append) &&
                        library->resolve("curl_slist_free_all", curl.slist_free_all) &&
                        library->resolve("curl_url", curl.url) &&
                        library->resolve("curl_url_set", curl.url_set) &&
                        library->resolve("curl_url_get", curl.url_get) &&
                        library->resolve("curl_url_cleanup", curl.url_cleanup) &&
                        library->resolve("curl_free", curl.free);
  if (!complete) {
    log.error("libcurl lacks a function the host calls");
    return std::nullopt;
  }
  // libcurl's global setup has to come before any other use of it, so it is done before the table
  // is handed out.
  globalInit(CURL_GLOBAL_DEFAULT);
  return curl;
}

}  // namespace

const CurlLibrary* curlLibrary() {
  // Static initialisation runs openCurl() once, even when several threads call first together. A
  // failure is kept too: later calls return null without another attempt.
  static const std::optional<CurlLibrary> curl = openCurl();
  return curl ? &*curl : nullptr;
}

std::optional<CurlURL> CurlURL::parse(const std::string& text, unsigned int flags) {
  const CurlLibrary* curl = curlLibrary();
  if (!curl) return std::nullopt;
  CURLU* url = curl->url();
  if (!url) return std::nullopt;
  // The handle gets its owner before the text is parsed, so a failure on the next line still frees
  // it on return.
  CurlURL parsed(*curl, url);
  if (curl->url_set(url, CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return std::nullopt;
  return parsed;
}

// The source is left with a null handle, which its destructor skips; otherwise both objects would
// free the same one. parse() depends on this when it moves its result into the optional.
CurlURL::CurlURL(CurlURL&& other) noexcept : curl_(other.curl_), url_(std::exchange(other.url_, nullptr)) {}

CurlURL::~CurlURL() {
  if (url_) curl_.url_cleanup(url_);
}

// Gives nothing both for a part the URL lacks and for any other error from libcurl.
std::optional<std::string> CurlURL::part(CURLUPart which) const {
  char* text = nullptr;
  if (curl_.url_get(url_, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  // curl_url_get() allocates the text and the caller owns it, so it is copied first and then
  // released with libcurl's own free function.
  curl_.free(text);
  return value;
}

}  // namespace tessaran
