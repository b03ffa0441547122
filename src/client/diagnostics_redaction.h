// diagnostics_redaction.h: the texts the client keeps from what hosts and
// networks hand it (answer bodies, error descriptions, URLs): bounded, free
// of control characters, and with credential values replaced by
// "<redacted>". Pure functions; call them from any thread. None of them logs.
//
// One set of rules, redactedFreeText(), serves every text kept from
// outside: a body that is not whole JSON, every key and string of one that
// is, error descriptions, failover records. It reads the text's structure,
// in time proportional to its length:
//   - JSON objects and arrays, whole, cut short or inside other text, token
//     by token at any depth: the value of a sensitive key goes whole
//     ("<redacted>", a nested object or array included), every key and
//     string is read by these same rules (JSON escapes decoded, written again
//     only where they changed);
//   - links of any scheme ("https://", "ftp://", JSON's "https:\/\/"): as
//     redactedURL() shows them, without user, password or fragment and with
//     the query values of sensitive names redacted;
//   - "name=value", "name: value", "name":"value" with a sensitive name (a
//     form's "user[password]=" too): the value goes (a quoted one keeps its
//     quotes); after an authorization scheme only the credential goes
//     ("Bearer <redacted>"), a Digest credential's parameter list goes whole,
//     folded onto the next lines or not. A bare value after "name: " stays
//     when it reads as a word in the middle of a line ("Invalid token:
//     mismatch" is prose) or when more words follow it ("password: must be
//     at least 8 characters"); a code that is a number of fewer than six
//     digits is a status ("exit code: 137", {"code":404}); a key alone that
//     holds words is an identifier ("key=value pairs", {"key":"settings.
//     theme"}). A name in prose is judged with the word before it ("status
//     code: 503" names no secret, "session id: x" does);
//   - Cookie and Set-Cookie lines as cookie lists: every cookie's value (a
//     quoted one, a nameless one; Set-Cookie joined by commas), Set-Cookie's
//     attributes kept;
//   - "Bearer X", "Basic X", "Token X", "Digest a=b, ..." in prose when a
//     credential follows on the line ("Basic information", "Bearer tokens
//     are", "token 2 of 3" and a "digest sha256=..." with no Digest
//     parameter stay).
// A name is judged by its words (isSensitiveName). A text cut from a longer
// one (a query value cut to 80 characters, an error description past 64
// KiB) loses a value the cut runs through even where its look would keep it.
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

// Whether a name (a JSON key, a query name, a header, a "name=" in text)
// holds a secret: its words (of a name longer than 128 bytes, those that
// start in its last 128; split at "_", "-", ".", any other non-letter
// and where camelCase or digits start one, percent escapes decoded) end in
// token, secret(s), password(s), passwd, pwd, pass, passphrase, passcode,
// key, apikey, code, signature, sig, credential(s), session, sessionid,
// auth, authorization, cookie(s) or jwt, or end in a session cookie's name
// (sessionid, jsessionid, phpsessid, aspsessionid, sid, connectsid; its
// last two words run together count: "session_id").
// "x_auth_token", "pairingCode", "JSESSIONID" and "new_password" are
// sensitive; "tokenCount", "passwordPolicy", "secretary", "auth_mode" and a
// code or key that names a kind ("errorCode", "keyCode", "publicKey") are
// not. A name that is itself a pair ("Authorization: Bearer X" as a JSON
// key) is judged by the part before its ":" or "=".
bool isSensitiveName(std::string_view name);

// "error domain=<d> code=<c> desc=<redacted description> [underlying=<d>:<c>] [url=<redacted URL>]"
std::string errorDiagnostics(const std::exception& error, const std::optional<URL>& url = std::nullopt);
// redactedFreeText() (punctuation that ends a sentence after a link is not
// part of it), controls neutralised, at most 240 characters (then "...").
// Only the first 64 KiB of a longer description are read, as a text cut
// short, and it ends in "..." too.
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
