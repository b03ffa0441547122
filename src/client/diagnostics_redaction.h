// diagnostics_redaction.h: the texts the client keeps from what hosts and
// networks hand it (answer bodies, error descriptions, URLs): bounded, free
// of control characters, and with credential values replaced by
// "<redacted>". Pure functions; call them from any thread. None of them logs.
//
// responseBodyPreview() redacts the whole body it is given (the client keeps
// at most 64 KiB of a failed answer) before it cuts the preview to 256
// characters, so a secret past the cut can never be half shown:
//   - JSON (an object or array): the value of every sensitive key, whatever
//     its type; every other string value and every key is scanned as free
//     text; the result is compact JSON with sorted keys;
//   - any other text: "key: value" / "key=value" pairs of the secret words,
//     the credential after an authorization scheme ("Bearer X" keeps only
//     "Bearer"), and the values of quoted keys that isSensitiveJSONKey
//     accepts (JSON cut short, or embedded in other text).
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

// Free text with every credential value the patterns find replaced.
std::string redactedFreeText(std::string_view text);

bool isSensitiveJSONKey(std::string_view key);
bool isSensitiveQueryName(std::string_view name);

// "error domain=<d> code=<c> desc=<redacted description> [underlying=<d>:<c>] [url=<redacted URL>]"
std::string errorDiagnostics(const std::exception& error, const std::optional<URL>& url = std::nullopt);
// Controls neutralised, links replaced by their redacted form (punctuation
// that ends a sentence after a link is not part of it), at most 240
// characters (then "...").
std::string redactedErrorDescription(std::string_view description);

// scheme://host[:port]/path[?redacted query]; "-" for a missing URL.
std::string redactedURL(const std::optional<URL>& url);
std::optional<std::string> redactedQuery(const URL& url);
std::string redactedQueryItem(const URLQueryItem& item);

}  // namespace tessaran
