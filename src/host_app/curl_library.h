// curl_library.h: libcurl, opened the first time the host needs it.
//
// libcurl brings some twenty libraries (LDAP, Kerberos, SSH, RTMP, ...) that
// the loader would otherwise map at every start, while only a TURN
// credential fetch and the serve proxy's URL checks use it. curlLibrary()
// opens it by the name the linker would have recorded, initialises it, and
// keeps it until the process ends; nullptr when it cannot be opened (logged
// once, category "curl"). Thread-safe.
//
//   const CurlLibrary* curl = curlLibrary();
//   if (auto url = CurlURL::parse(text, 0)) auto scheme = url->part(CURLUPART_SCHEME);
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace tessaran {

// The functions the host calls, under libcurl's names without "curl_".
struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
};

const CurlLibrary* curlLibrary();

// A URL as libcurl parses it.
class CurlURL {
 public:
  // Nothing when libcurl cannot be opened or does not take `text` (`flags`: CURLU_*).
  static std::optional<CurlURL> parse(const std::string& text, unsigned int flags);
  CurlURL(CurlURL&& other) noexcept;
  CurlURL& operator=(CurlURL&&) = delete;
  ~CurlURL();

  std::optional<std::string> part(CURLUPart which) const;

 private:
  CurlURL(const CurlLibrary& curl, CURLU* url) : curl_(curl), url_(url) {}
  const CurlLibrary& curl_;
  CURLU* url_;
};

}  // namespace tessaran
