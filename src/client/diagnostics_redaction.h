// diagnostics_redaction.h: the texts the client keeps from what hosts and
// networks hand it (answer bodies, error descriptions, URLs): bounded, free
// of control characters, and with credential values replaced by
// "<redacted>". Pure functions; call them from any thread. None of them logs.
//
// One set of rules for free text, redactedFreeText(), serves every text kept
// from outside: a body that is not JSON, every key and string of one that
// is, and error descriptions. It replaces
//   - every link ("https://", "wss://"...) by its redactedURL() form: query
//     values of sensitive names redacted, no user, password or fragment;
//   - "key: value" / "key=value" pairs of the secret words, the credential
//     after an authorization scheme ("Bearer X" keeps only "Bearer"), the
//     whole parameter list of a Digest credential, every value of a Cookie
//     line and the cookie's value of a Set-Cookie line;
//   - the values of quoted keys that isSensitiveJSONKey accepts (JSON cut
//     short, or embedded in other text).
//
// responseBodyPreview() redacts the whole body it is given (the client keeps
// at most 64 KiB of a failed answer) before it cuts the preview to 256
// characters, so a secret past the cut can never be half shown. JSON (an
// object or array) loses the value of every sensitive key, whatever its
// type, has every other key and string redacted as free text, and comes back
// as compact JSON with sorted keys.
//
//   responseBodyPreview(bytes)                          // {"error":"denied","token":"<redacted>"}
//   redactedURL(URL::parse("https://h:1/p?token=abc"))  // https://h:1/p?token=<redacted>
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/json_fwd.h"
#include "client/url.h"

namespace tessaran {

// Every control or format character (Cc, Cf) becomes "?".
std::string neutralizeControlCharacters(std::string_view text);

std::string responseBodyPreview(std::span<const std::uint8_t> body);

// Compact JSON with sorted keys, every sensitive value replaced and every
// key and other string redacted as free text; nothing when the text is not a
// JSON object or array.
std::optional<std::string> redactJSONText(std::string_view text);
json::Json redactJSONValue(const json::Json& value);

// Free text with every link and credential value the rules find replaced;
// neither cut nor neutralised.
std::string redactedFreeText(std::string_view text);

bool isSensitiveJSONKey(std::string_view key);
bool isSensitiveQueryName(std::string_view name);

// "error domain=<d> code=<c> desc=<redacted description> [underlying=<d>:<c>] [url=<redacted URL>]"
std::string errorDiagnostics(const std::exception& error, const std::optional<URL>& url = std::nullopt);
// redactedFreeText() (punctuation that ends a sentence after a link is not
// part of it), controls neutralised, at most 240 characters (then "...").
std::string redactedErrorDescription(std::string_view description);

// scheme://host[:port]/path[?redacted query]; "-" for a missing URL. The
// query's items are split at "&" and ";" and joined with "&"; the value
// of a sensitive name is "<redacted>", any other value is shown by the
// free-text rules (a link or "token=" inside it redacted), cut to 80
// characters.
std::string redactedURL(const std::optional<URL>& url);
std::optional<std::string> redactedQuery(const URL& url);
std::string redactedQueryItem(const URLQueryItem& item);

}  // namespace tessaran
