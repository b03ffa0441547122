#include "client/diagnostics_redaction.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/unicode/unicode.h"
#include "client/domain_error.h"

namespace tessaran {
namespace {

constexpr std::string_view kRedacted = "<redacted>";
constexpr std::size_t kPreviewCharacters = 256;
constexpr std::size_t kDescriptionCharacters = 240;
// An error description is read up to as much as the client keeps of a
// failed answer's body: 240 characters are shown of it, and reading a text of
// any length to show them would let its length set the cost.
constexpr std::size_t kMaxDescriptionBytes = 64 * 1024;
// Deeper JSON is previewed as text: the walk below recurses.
constexpr int kMaxJSONDepth = 128;
// Texts inside texts (a JSON string that holds JSON that holds a string...)
// are read again one level down; past this many levels a string is hidden.
constexpr int kMaxNesting = 8;
// A longer run of name characters is no name anyone judges.
constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kMaxSchemeBytes = 32;

// ---- Characters

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return isLower(c) || isUpper(c); }
bool isAlnum(char c) { return isLetter(c) || isDigit(c); }
bool isNonASCII(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineBreak(char c) { return c == '\n' || c == '\r'; }
bool isSpace(char c) { return isBlank(c) || isLineBreak(c) || c == '\f' || c == '\v'; }
// Letters of any script count as word characters: a name may be written in any.
bool isWordByte(char c) { return isAlnum(c) || isNonASCII(c); }
bool isNameByte(char c) { return isWordByte(c) || c == '_' || c == '-' || c == '.' || c == '%'; }
bool isSchemeByte(char c) { return isAlnum(c) || c == '+' || c == '-' || c == '.'; }
// RFC 7235's token68, the form of a Bearer or Basic credential.
bool isToken68Byte(char c) { return isAlnum(c) || std::string_view("-._~+/").find(c) != std::string_view::npos; }

std::string asciiLowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (isUpper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// ---- Names

// Whether a new word starts at `i` of a name: after any other character, and
// where camelCase or digits start one ("pairingCode", "APIKey", "token2").
bool startsWord(std::string_view name, std::size_t i) {
  if (i == 0 || !isWordByte(name[i - 1])) return true;
  const char c = name[i], previous = name[i - 1];
  const bool lowerNext = i + 1 < name.size() && isLower(name[i + 1]);
  return (isUpper(c) && (isLower(previous) || isDigit(previous))) || (isUpper(c) && isUpper(previous) && lowerNext) ||
         isDigit(c) != isDigit(previous);
}

// A name's last two words, lower-cased: split at every other character and
// where camelCase or digits start a new word ("x_auth_token",
// "pairingCode", "APIKey", "token2" end in "token", "code", "key",
// "token"). Digits alone ("token2", "oauth2") say nothing of what a name
// holds and are no word. `count`: how many words the name has.
struct LastWords {
  std::string beforeLast;
  std::string last;
  std::size_t count = 0;
};

LastWords lastWordsOf(std::string_view name) {
  LastWords words;
  std::string word;
  bool digitsOnly = true;
  auto end = [&] {
    if (!word.empty() && !digitsOnly) {
      words.beforeLast = std::move(words.last);
      words.last = std::move(word);
      ++words.count;
    }
    word.clear();
    digitsOnly = true;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!isWordByte(c)) {
      end();
      continue;
    }
    if (!word.empty() && startsWord(name, i)) end();
    word += isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
    digitsOnly = digitsOnly && isDigit(c);
  }
  end();
  return words;
}

// The word that ends a name holding a secret.
const std::unordered_set<std::string>& sensitiveLastWords() {
  static const std::unordered_set<std::string> words{
      "token",      "secret",   "secrets",  "password", "passwords",     "passwd", "pwd",
      "pass",       "passphrase", "passcode", "key",    "apikey",        "code",   "signature",
      "sig",        "credential", "credentials", "session", "sessionid", "auth",   "authorization",
      "cookie",     "cookies",  "jwt"};
  return words;
}

// Names that hold a secret but end in no such word, as their last word or
// their last two run together ("session_id", "JSESSIONID", "connect.sid"):
// session cookies of common servers.
const std::unordered_set<std::string>& sessionCookieNames() {
  static const std::unordered_set<std::string> names{"sessionid", "jsessionid", "phpsessid", "aspsessionid", "sid",
                                                     "connectsid"};
  return names;
}

// "errorCode", "countryCode", "keyCode", "publicKey": a code or key that
// names a kind of value, not a secret.
const std::unordered_set<std::string>& harmlessQualifiers() {
  static const std::unordered_set<std::string> words{
      "error",  "status", "exit",   "http",    "response", "result", "return",  "reason", "country",
      "language", "lang", "locale", "region",  "currency", "postal", "zip",     "area",   "key",
      "char",   "sort",   "primary", "foreign", "partition", "public", "cache"};
  return words;
}

// "pin code", "verificationCode", "otp_code": codes that are short secrets
// of their own, whatever their length.
const std::unordered_set<std::string>& shortSecretCodeQualifiers() {
  static const std::unordered_set<std::string> words{
      "pin",   "auth",  "authorization", "verification", "verify",   "otp",   "totp",   "mfa",
      "sms",   "access", "pairing",      "security",     "recovery", "login", "confirmation",
      "reset", "backup", "activation",   "unlock",       "one",      "time",  "passcode"};
  return words;
}

// ---- Judging values

// A value that reads as a word of prose ("mismatch", "Information", "OK")
// rather than a credential: letters only, one case or capitalised, short.
bool looksLikeCredential(std::string_view value) {
  if (value.empty()) return false;
  if (value == kRedacted) return true;
  bool letters = true, lower = false, upperAfterFirst = false, lowerAfterFirst = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (isSpace(c)) return false;
    if (!isLetter(c) && !isNonASCII(c)) letters = false;
    if (isLower(c) || isNonASCII(c)) {
      lower = true;
      if (i > 0) lowerAfterFirst = true;
    }
    if (isUpper(c) && i > 0) {
      upperAfterFirst = true;
      if (lower) return true;  // "dXNl", "eyJh": case changes inside the word
    }
  }
  if (!letters) return true;
  if (value.size() >= 24) return true;
  return upperAfterFirst && lowerAfterFirst;
}

// "137", "404", "-1004": a status or an exit code, with fewer digits than a
// pairing code's six.
bool isShortNumber(std::string_view value) {
  if (value.starts_with('-')) value.remove_prefix(1);
  return !value.empty() && value.size() < 6 && std::all_of(value.begin(), value.end(), isDigit);
}

// "value", "settings.theme", "dark-mode": words of prose, alone or joined
// by ".", "_" or "-" as the names of settings are.
bool readsAsWords(std::string_view value) {
  if (value.empty()) return false;
  for (std::size_t begin = 0; begin <= value.size();) {
    std::size_t end = begin;
    while (end < value.size() && std::string_view("._-").find(value[end]) == std::string_view::npos) ++end;
    const std::string_view part = value.substr(begin, end - begin);
    if (part.empty() || looksLikeCredential(part)) return false;
    begin = end + 1;
  }
  return true;
}

// When the value of a sensitive name stays: some names hold a secret or
// something else, and the value's look decides.
struct ValueRule {
  bool prose = false;       // "Invalid token: mismatch": a word of a sentence
  bool sentence = false;    // "password: must be at least 8 characters": a word that more words follow
  bool statusCode = false;  // "failed with code: 137": a code that is a short number is a status
  bool identifier = false;  // "key=value pairs", {"key":"settings.theme"}: a key alone that names a setting

  // Whether `value`, whole, reads as no secret (`followedByWords`: more
  // words follow it on its line).
  bool keeps(std::string_view value, bool followedByWords = false) const {
    return ((prose || (sentence && followedByWords)) && !looksLikeCredential(value)) ||
           (statusCode && isShortNumber(value)) || (identifier && readsAsWords(value));
  }
};

// What a name says of its value: whether it holds a secret, and when its
// value may stay all the same.
struct NameVerdict {
  bool secret = false;
  ValueRule rule;
};

NameVerdict judgeName(std::string_view name) {
  std::optional<std::string> decoded;
  if (name.find('%') != std::string_view::npos) {
    decoded = percentDecoded(name);
    if (decoded) name = *decoded;
  }
  // A name that is itself a pair (an echoed header line "Authorization:
  // Bearer X" or "token=X" as a JSON key) is judged by its own name.
  name = name.substr(0, name.find_first_of(":="));
  // A long name ("spring.datasource.<...>.client.secret") by its last words,
  // from the first word that starts inside its last kMaxNameBytes.
  const bool long_ = name.size() > kMaxNameBytes;
  if (long_) {
    std::size_t start = name.size() - kMaxNameBytes;
    while (start < name.size() && isWordByte(name[start]) && !startsWord(name, start)) ++start;
    name.remove_prefix(start);
  }
  const auto words = lastWordsOf(name);
  NameVerdict verdict;
  const auto& [beforeLast, last, count] = words;
  if (last.empty()) return verdict;
  if (sessionCookieNames().contains(last) ||
      (!beforeLast.empty() && sessionCookieNames().contains(beforeLast + last))) {
    verdict.secret = true;
  } else if (sensitiveLastWords().contains(last)) {
    verdict.secret = !((last == "code" || last == "key") && harmlessQualifiers().contains(beforeLast));
  }
  verdict.rule.statusCode = last == "code" && !shortSecretCodeQualifiers().contains(beforeLast);
  verdict.rule.identifier = last == "key" && count == 1 && !long_;
  return verdict;
}

// The punctuation that ends a sentence or a clause after a value or a link
// ("Last tried https://h:1: refused", "password: hunter2.") belongs to the
// text. A ")" stays when the value opened one itself.
std::string_view withoutTrailingPunctuation(std::string_view value) {
  const bool opensParenthesis = value.find('(') != std::string_view::npos;
  while (!value.empty() && (std::string_view(".,:;!?").find(value.back()) != std::string_view::npos ||
                            (value.back() == ')' && !opensParenthesis))) {
    value.remove_suffix(1);
  }
  return value;
}

// ---- JSON strings

struct JSONString {
  std::size_t begin = 0;  // the opening quote
  std::size_t end = 0;    // past the closing quote, or where the string was cut
  bool closed = false;
  bool escapedSlash = false;  // the writer wrote "/" as "\/"
  std::string decoded;
};

unsigned hexValue(std::string_view digits) {
  unsigned value = 0;
  for (char c : digits) {
    value <<= 4;
    if (isDigit(c)) value |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
    else return 0x110000;
  }
  return value;
}

// A quoted JSON text from `begin`, decoded. It ends at its closing quote, or
// cut short at a line break (JSON holds none raw) or at the end of the text.
JSONString scanJSONString(std::string_view text, std::size_t begin) {
  JSONString string{.begin = begin};
  std::size_t i = begin + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      string.closed = true;
      ++i;
      break;
    }
    if (isLineBreak(c)) break;
    if (c != '\\' || i + 1 >= text.size() || isLineBreak(text[i + 1])) {
      string.decoded += c;
      ++i;
      continue;
    }
    const char escaped = text[i + 1];
    i += 2;
    switch (escaped) {
      case 'b': string.decoded += '\b'; break;
      case 'f': string.decoded += '\f'; break;
      case 'n': string.decoded += '\n'; break;
      case 'r': string.decoded += '\r'; break;
      case 't': string.decoded += '\t'; break;
      case '/':
        string.escapedSlash = true;
        string.decoded += '/';
        break;
      case 'u': {
        unsigned scalar = i + 4 <= text.size() ? hexValue(text.substr(i, 4)) : 0x110000;
        if (scalar > 0xFFFF) {
          string.decoded += "\\u";  // not an escape after all: kept as written
          break;
        }
        i += 4;
        if (scalar >= 0xD800 && scalar <= 0xDBFF && i + 6 <= text.size() && text.substr(i, 2) == "\\u") {
          const unsigned low = hexValue(text.substr(i + 2, 4));
          if (low >= 0xDC00 && low <= 0xDFFF) {
            scalar = 0x10000 + ((scalar - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (scalar >= 0xD800 && scalar <= 0xDFFF) scalar = 0xFFFD;
        unicode::appendUtf8(string.decoded, static_cast<char32_t>(scalar));
        break;
      }
      default: string.decoded += escaped; break;  // '"', '\\', or a stray escape kept as its character
    }
  }
  string.end = i;
  return string;
}

std::string encodedJSONStringContent(std::string_view text, bool escapeSlashes) {
  std::string encoded;
  for (char c : text) {
    switch (c) {
      case '"': encoded += "\\\""; break;
      case '\\': encoded += "\\\\"; break;
      case '\b': encoded += "\\b"; break;
      case '\f': encoded += "\\f"; break;
      case '\n': encoded += "\\n"; break;
      case '\r': encoded += "\\r"; break;
      case '\t': encoded += "\\t"; break;
      case '/':
        encoded += escapeSlashes ? "\\/" : "/";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          encoded += "\\u00";
          encoded += kHex[(c >> 4) & 0xF];
          encoded += kHex[c & 0xF];
        } else {
          encoded += c;
        }
    }
  }
  return encoded;
}

// The end of a JSON literal or number at `begin` that a delimiter (or the
// end of the text) ends; `begin` when there is none. "Bearer" or "token"
// after "{" is no JSON.
std::size_t jsonLiteralEnd(std::string_view text, std::size_t begin) {
  std::size_t end = begin;
  for (std::string_view literal : {"true", "false", "null"}) {
    if (text.substr(begin).starts_with(literal)) end = begin + literal.size();
  }
  if (end == begin && begin < text.size() && (isDigit(text[begin]) || text[begin] == '-')) {
    end = begin + 1;
    while (end < text.size() && (isDigit(text[end]) || std::string_view(".eE+-").find(text[end]) != std::string_view::npos)) ++end;
  }
  if (end == begin) return begin;
  if (end < text.size() && !isSpace(text[end]) && std::string_view(",}]").find(text[end]) == std::string_view::npos) return begin;
  return end;
}

// Where a JSON value that starts at `begin` ends: past its closing quote or
// bracket, or at the end of a text cut short inside it. What is no JSON
// value at all (a tolerant reader's guess) runs to a closing bracket or the
// end of its line: a comma in it ("Digest a=1, response=...") is no
// delimiter to trust.
std::size_t jsonValueEnd(std::string_view text, std::size_t begin) {
  const char first = text[begin];
  if (first == '"') return scanJSONString(text, begin).end;
  if (first != '{' && first != '[') {
    if (const std::size_t end = jsonLiteralEnd(text, begin); end != begin) return end;
    std::size_t end = begin;
    while (end < text.size() && !isLineBreak(text[end]) && text[end] != '}' && text[end] != ']') ++end;
    return end;
  }
  std::size_t depth = 0;
  for (std::size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = scanJSONString(text, i).end - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

// ---- The scanner

std::string redactedText(std::string_view text, int depth, bool cut);

// One pass over a text: every rule is tried where its structure starts (a
// word, a quote, a bracket, a separator) and what it finds is replaced; the
// rest is copied as it is. Work is linear in the text: a rule that reads on
// without consuming what it read stops at the next place where the same rule
// starts again (a quote at the next quote, a name back at the separator
// before it, a scheme's credential at the next blank) or within a bound, and
// no search passes the end of the line it stops at.
//
// `cut`: the text was cut from a longer one. A value that runs to its end is
// then hidden even where its look would keep it whole ("Bearer ab" may be
// "Bearer ab9Xq..."): what it was is unknown.
class Redactor {
 public:
  Redactor(std::string_view text, int depth, bool cut) : text_(text), depth_(depth), cut_(cut) {}

  std::string run() {
    while (position_ < text_.size()) {
      const char c = text_[position_];
      if (isLetter(c) && (position_ == 0 || !isWordByte(text_[position_ - 1]))) {
        if (link() || schemeCredential()) continue;
        while (position_ < text_.size() && isAlnum(text_[position_])) ++position_;
        continue;
      }
      const bool consumed = ((c == '"' || c == '\'') && quotedPair()) || ((c == '{' || c == '[') && json()) ||
                            ((c == '=' || c == ':') && pair());
      if (!consumed) ++position_;
    }
    copyTo(text_.size());
    return std::move(out_);
  }

 private:
  void copyTo(std::size_t end) {
    if (end > copied_) out_.append(text_.substr(copied_, end - copied_));
    copied_ = std::max(copied_, end);
  }
  void replace(std::size_t begin, std::size_t end, std::string_view with) {
    copyTo(begin);
    out_.append(with);
    copied_ = end;
  }
  bool startsWith(std::size_t at, std::string_view prefix) const {
    return at <= text_.size() && text_.substr(at).starts_with(prefix);
  }
  std::size_t skipBlanks(std::size_t at) const {
    while (at < text_.size() && isBlank(text_[at])) ++at;
    return at;
  }
  std::size_t lineEnd(std::size_t at) const {
    while (at < text_.size() && !isLineBreak(text_[at])) ++at;
    return at;
  }
  // Whether a value that ends at `end` may be judged by its look: it is
  // whole, not cut with the text.
  bool whole(std::size_t end) const { return !cut_ || end < text_.size(); }
  // A text one level down (a JSON string, a quoted name), read by the same
  // rules; `cut` when it runs to the end of a cut text.
  std::string nested(std::string_view text, bool cut = false) const { return redactedText(text, depth_ + 1, cut); }

  // A link ("https://", "ftp://", "wss:\/\/" as JSON writes it, any
  // scheme), shown as redactedURL() shows it: no user, password or
  // fragment, the query's secrets redacted. One that does not parse as a
  // URL is hidden whole.
  bool link() {
    std::size_t i = position_;
    while (i < text_.size() && isSchemeByte(text_[i]) && i - position_ < kMaxSchemeBytes) ++i;
    bool escaped = false;
    if (startsWith(i, "://")) {
      i += 3;
    } else if (startsWith(i, ":\\/\\/")) {
      i += 5;
      escaped = true;
    } else {
      return false;
    }
    while (i < text_.size()) {
      const char c = text_[i];
      if (startsWith(i, kRedacted)) {
        i += kRedacted.size();
        continue;
      }
      if (c == '\\' && startsWith(i, "\\/")) {
        escaped = true;
        i += 2;
        continue;
      }
      if (isSpace(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
          std::string_view("<>\"'`\\").find(c) != std::string_view::npos) {
        break;
      }
      ++i;
    }
    const std::string_view written = withoutTrailingPunctuation(text_.substr(position_, i - position_));
    std::string linkText(written);
    if (escaped) linkText = replacedAll(linkText, "\\/", "/");
    // A link redacted before keeps its marker as an escaped query value.
    linkText = replacedAll(linkText, kRedacted, "%3Credacted%3E");
    // Cut inside its authority, a link may end in part of a password ("https://u:12").
    const std::size_t authority = linkText.find("://") + 3;
    const bool cutInAuthority = !whole(i) && linkText.find_first_of("/?#", authority) == std::string::npos;
    const auto url = cutInAuthority ? std::nullopt : URL::parse(linkText);
    const std::size_t end = position_ + written.size();
    replace(position_, end, url ? redactedURL(url) : std::string(kRedacted));
    position_ = end;
    return true;
  }

  // Written anew in one pass: replacing in place moves the rest of the text
  // once for every match.
  static std::string replacedAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string replaced;
    std::size_t copied = 0;
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, copied)) {
      replaced.append(text.substr(copied, at - copied)).append(to);
      copied = at + from.size();
    }
    return replaced.append(text.substr(copied));
  }

  // "Bearer X", "Basic X", "Token X" and "Digest a=b, c=d" in prose: the
  // credential goes when one follows on the same line; "Basic information",
  // "The bearer of this", "token 2 of 3" and "digest sha256=9f86d081" (no
  // parameter of a Digest credential) are words.
  bool schemeCredential() {
    std::size_t wordEnd = position_;
    while (wordEnd < text_.size() && isLetter(text_[wordEnd]) && wordEnd - position_ <= 6) ++wordEnd;
    const std::string_view word = text_.substr(position_, wordEnd - position_);
    const bool digest = unicode::equalsIgnoringAsciiCase(word, "digest");
    const bool token = unicode::equalsIgnoringAsciiCase(word, "token");
    if (!digest && !token && !unicode::equalsIgnoringAsciiCase(word, "bearer") &&
        !unicode::equalsIgnoringAsciiCase(word, "basic")) {
      return false;
    }
    if (wordEnd >= text_.size() || !isBlank(text_[wordEnd])) return false;
    const std::size_t credential = skipBlanks(wordEnd);
    std::size_t end = credential;
    if (digest) {
      if (const DigestParameters list = digestParameters(credential); list.namesDigest) end = list.end;
    } else {
      end = schemeCredentialEnd(credential, true);
      if (token && whole(end) && isShortNumber(text_.substr(credential, end - credential))) end = credential;
    }
    if (end == credential) return false;
    replaceCredential(credential, end);
    position_ = end;
    return true;
  }

  // Replaces a credential, keeping the quotes around a quoted one.
  void replaceCredential(std::size_t begin, std::size_t end) {
    const char first = text_[begin];
    if ((first == '"' || first == '\'') && end - begin >= 2 && text_[end - 1] == first) {
      replace(begin + 1, end - 1, kRedacted);
    } else {
      replace(begin, end, kRedacted);
    }
  }

  // The end of a Bearer or Basic credential at `begin` (itself when there
  // is none): a quoted one, or token68. `judged`: only what does not read
  // as a word counts.
  std::size_t schemeCredentialEnd(std::size_t begin, bool judged) const {
    if (startsWith(begin, kRedacted)) return begin + kRedacted.size();
    if (begin >= text_.size()) return begin;
    const char quote = text_[begin];
    if (quote == '"' || quote == '\'') {
      std::size_t close = begin + 1;
      while (close < text_.size() && text_[close] != quote && !isSpace(text_[close])) ++close;
      if (close >= text_.size() || text_[close] != quote || close == begin + 1) return begin;
      if (judged && whole(close + 1) && !looksLikeCredential(text_.substr(begin + 1, close - begin - 1))) return begin;
      return close + 1;
    }
    std::size_t end = begin;
    while (end < text_.size() && isToken68Byte(text_[end])) ++end;
    while (end < text_.size() && text_[end] == '=') ++end;
    while (end > begin && text_[end - 1] == '.') --end;  // a full stop after it
    if (end == begin) return begin;
    if (judged) {
      std::string_view bare = text_.substr(begin, end - begin);
      while (!bare.empty() && bare.back() == '=') bare.remove_suffix(1);  // "realm=" is a parameter's name
      if (whole(end) && !looksLikeCredential(bare)) return begin;
    }
    return end;
  }

  // A Digest credential's parameter list (username="u", response="..."),
  // on one line or folded onto the next ones as a header may be: the
  // response is a password hash, and the list goes whole. Ends at `begin`
  // when no parameter starts there.
  struct DigestParameters {
    std::size_t end = 0;
    bool namesDigest = false;  // one of its names is a Digest credential's
  };
  DigestParameters digestParameters(std::size_t begin) const {
    static const std::unordered_set<std::string> digestNames{"username", "realm", "nonce",  "uri", "response",
                                                             "cnonce",   "opaque", "qop",   "nc",  "userhash"};
    std::size_t i = begin, listEnd = begin;
    bool namesDigest = false;
    for (;;) {
      std::size_t nameEnd = i;
      while (nameEnd < text_.size() && (isAlnum(text_[nameEnd]) || text_[nameEnd] == '_' || text_[nameEnd] == '-')) ++nameEnd;
      if (nameEnd == i) break;
      if (nameEnd - i <= 8) namesDigest = namesDigest || digestNames.contains(asciiLowered(text_.substr(i, nameEnd - i)));
      std::size_t value = skipBlanks(nameEnd);
      if (value >= text_.size() || text_[value] != '=') break;
      value = skipBlanks(value + 1);
      std::size_t valueEnd = value;
      if (valueEnd < text_.size() && text_[valueEnd] == '"') {
        valueEnd = scanJSONString(text_, valueEnd).end;
      } else {
        while (valueEnd < text_.size() && !isSpace(text_[valueEnd]) && text_[valueEnd] != ',' && text_[valueEnd] != '"') ++valueEnd;
      }
      listEnd = valueEnd;
      i = skipBlanks(valueEnd);
      if (i >= text_.size() || text_[i] != ',') break;
      i = skipFolds(i + 1);
    }
    return {listEnd, namesDigest};
  }

  // Blanks from `at`, and line breaks that a blank follows: a header's value
  // folded onto its next line.
  std::size_t skipFolds(std::size_t at) const {
    for (;;) {
      at = skipBlanks(at);
      std::size_t next = at;
      if (startsWith(next, "\r")) ++next;
      if (next < text_.size() && text_[next] == '\n') ++next;
      if (next == at || next >= text_.size() || !isBlank(text_[next])) return at;
      at = next;
    }
  }

  // Whether the name starting at `at` opens its line: a header line, where
  // whatever follows "name:" is the value.
  bool opensLine(std::size_t at) const {
    while (at > 0 && isBlank(text_[at - 1])) --at;
    return at == 0 || isLineBreak(text_[at - 1]);
  }

  // "name=value", "name: value", "name:value" with the name before the
  // separator at position_; a form's name may hold brackets
  // ("user[password]="). The name is read back whole: names end at a
  // separator, so no byte is read back twice.
  bool pair() {
    const std::size_t separator = position_;
    const char kind = text_[separator];
    if (kind == ':' && (startsWith(separator, "://") || startsWith(separator, ":\\/\\/"))) return false;
    std::size_t nameEnd = separator;
    while (nameEnd > copied_ && isBlank(text_[nameEnd - 1])) --nameEnd;
    std::size_t nameBegin = nameEnd;
    while (nameBegin > copied_ && (isNameByte(text_[nameBegin - 1]) || text_[nameBegin - 1] == '[' || text_[nameBegin - 1] == ']')) {
      --nameBegin;
    }
    if (nameBegin == nameEnd) return false;
    const std::string_view name = text_.substr(nameBegin, nameEnd - nameBegin);
    const NameVerdict verdict = judgeName(withWordBefore(nameBegin, nameEnd));
    if (!verdict.secret) return false;
    if (kind == ':' && (unicode::equalsIgnoringAsciiCase(name, "cookie") || unicode::equalsIgnoringAsciiCase(name, "set-cookie"))) {
      cookieList(separator + 1, name.size() > 6);
      return true;
    }
    ValueRule rule = verdict.rule;
    // "use key=value pairs": a key alone, whatever word stands before it.
    rule.identifier = judgeName(name).rule.identifier;
    const std::size_t value = skipBlanks(separator + 1);
    // "Invalid token: mismatch" is prose, and so is "password: must be at
    // least 8 characters" on a line of its own; "token: abc123" or a header
    // line's "Token: anything" is not.
    const bool spaced = kind == ':' && value > separator + 1;
    rule.prose = spaced && !opensLine(nameBegin);
    rule.sentence = spaced && !rule.prose;
    position_ = separator + 1;
    pairValue(value, rule, std::nullopt);
    return true;
  }

  // A name in prose with the word before it ("status code", "session id",
  // "refresh token"): two words name a thing as one name does.
  std::string_view withWordBefore(std::size_t nameBegin, std::size_t nameEnd) const {
    if (nameBegin < copied_ + 2 || text_[nameBegin - 1] != ' ') return text_.substr(nameBegin, nameEnd - nameBegin);
    std::size_t wordBegin = nameBegin - 1;
    while (wordBegin > copied_ && isWordByte(text_[wordBegin - 1]) && nameBegin - wordBegin <= kMaxNameBytes) --wordBegin;
    return text_.substr(wordBegin, nameEnd - wordBegin);
  }

  // The value of a sensitive name from `value`: an authorization scheme is
  // kept and its credential goes; a quoted value keeps its quotes; a JSON
  // object or array goes whole; a bare value goes up to a delimiter. A
  // value that `rule` keeps stays; a quoted one only by its look (a status,
  // an identifier), never as prose. `quote`: a quoted name's quote, which an
  // unquoted value then gets.
  void pairValue(std::size_t value, ValueRule rule, std::optional<char> quote) {
    // A quoted value that a ":" or "=" follows is a name as well, whose own
    // value is judged by it ("token": "password": "abc123" showed abc123):
    // one value after another, never a call deeper per name.
    while (const auto next = pairValueOnce(value, rule, quote)) std::tie(value, rule) = *next;
  }

  // One value of pairValue; where it was also a name that names a secret,
  // the next value and its rule.
  std::optional<std::pair<std::size_t, ValueRule>> pairValueOnce(std::size_t value, const ValueRule& rule,
                                                                 std::optional<char> quote) {
    if (value >= text_.size() || isLineBreak(text_[value])) return std::nullopt;
    const std::string hidden = quote ? std::string(1, *quote) + std::string(kRedacted) + *quote : std::string(kRedacted);
    if (startsWith(value, kRedacted)) {
      position_ = value + kRedacted.size();
      return std::nullopt;
    }
    if (const std::size_t end = schemeValue(value); end != value) {
      position_ = end;
      return std::nullopt;
    }
    const char first = text_[value];
    ValueRule byLook = rule;
    byLook.prose = byLook.sentence = false;
    if (first == '\\' && value + 1 < text_.size() && (text_[value + 1] == '"' || text_[value + 1] == '\'')) {
      // A value quoted inside a quoted text: up to the matching escaped
      // quote, and never past the end of its line.
      const char escapedQuote = text_[value + 1];
      std::size_t close = value + 2;
      while (close < text_.size() && !isLineBreak(text_[close]) &&
             !(text_[close] == '\\' && close + 1 < text_.size() && text_[close + 1] == escapedQuote)) {
        ++close;
      }
      const bool closed = close < text_.size() && text_[close] == '\\';
      const bool stays = closed && byLook.keeps(text_.substr(value + 2, close - value - 2));
      if (!stays && close > value + 2) replace(value + 2, close, kRedacted);
      position_ = closed ? close + 2 : close;
      return std::nullopt;
    }
    if (first == '"' || first == '\'') {
      std::size_t close = value + 1;
      while (close < text_.size() && text_[close] != first && !isLineBreak(text_[close])) {
        close += text_[close] == '\\' && close + 1 < text_.size() && !isLineBreak(text_[close + 1]) ? 2 : 1;
      }
      close = std::min(close, text_.size());
      const bool closed = close < text_.size() && text_[close] == first;
      const bool stays = closed && byLook.keeps(text_.substr(value + 1, close - value - 1));
      if (!stays && close > value + 1) replace(value + 1, close, kRedacted);
      position_ = closed ? close + 1 : close;
      const std::size_t separator = skipBlanks(position_);
      if (closed && separator < text_.size() && (text_[separator] == ':' || text_[separator] == '=')) {
        const NameVerdict verdict = judgeName(text_.substr(value + 1, close - value - 1));
        if (verdict.secret) {
          position_ = separator + 1;
          return std::pair(skipBlanks(separator + 1), verdict.rule);
        }
      }
      return std::nullopt;
    }
    if (first == '{' || first == '[') {
      const std::size_t end = jsonValueEnd(text_, value);
      replace(value, end, hidden);
      position_ = end;
      return std::nullopt;
    }
    std::size_t end = value;
    while (end < text_.size() && !isSpace(text_[end]) && std::string_view("\"',;&}]").find(text_[end]) == std::string_view::npos) ++end;
    const std::string_view bare = withoutTrailingPunctuation(text_.substr(value, end - value));
    if (bare.empty() || (whole(end) && rule.keeps(bare, wordFollows(end)))) return std::nullopt;
    replace(value, value + bare.size(), hidden);
    position_ = value + bare.size();
    return std::nullopt;
  }

  // Whether a word follows on the line after the blank at `at`.
  bool wordFollows(std::size_t at) const {
    if (at >= text_.size() || !isBlank(text_[at])) return false;
    at = skipBlanks(at);
    return at < text_.size() && isLetter(text_[at]);
  }

  // "Bearer X", "Basic X", "Token X", "Digest a=b, ..." as the value of a
  // sensitive name: the scheme word stays, whatever credential follows
  // goes. Returns `value` when no scheme word with a credential is there.
  std::size_t schemeValue(std::size_t value) {
    std::size_t wordEnd = value;
    while (wordEnd < text_.size() && isLetter(text_[wordEnd]) && wordEnd - value <= 9) ++wordEnd;
    const std::string_view word = text_.substr(value, wordEnd - value);
    const bool digest = unicode::equalsIgnoringAsciiCase(word, "digest");
    constexpr std::array<std::string_view, 6> kCredentialSchemes{"bearer", "basic", "token", "negotiate", "ntlm", "dpop"};
    const bool scheme = digest || std::any_of(kCredentialSchemes.begin(), kCredentialSchemes.end(), [&](std::string_view each) {
                          return unicode::equalsIgnoringAsciiCase(word, each);
                        });
    if (!scheme || wordEnd >= text_.size() || !isBlank(text_[wordEnd])) return value;
    const std::size_t credential = skipBlanks(wordEnd);
    if (startsWith(credential, kRedacted)) return credential + kRedacted.size();
    const std::size_t end = digest ? digestParameters(credential).end : schemeCredentialEnd(credential, false);
    if (end == credential) return value;
    replaceCredential(credential, end);
    return end;
  }

  // A Cookie or Set-Cookie header's value up to the end of its line: every
  // cookie's value goes (a quoted one keeps its quotes, a nameless one goes
  // whole); Set-Cookie's attributes stay. Several Set-Cookie headers may be
  // joined with commas, which dates hold too ("Expires=Wed, 21 Oct ...").
  void cookieList(std::size_t begin, bool setCookie) {
    static const std::unordered_set<std::string> attributes{"expires", "max-age", "domain",  "path",    "secure",
                                                            "httponly", "samesite", "partitioned", "priority", "version",
                                                            "comment"};
    const std::size_t end = lineEnd(begin);
    bool firstOfCookie = true;
    std::size_t i = begin;
    while (i < end) {
      i = skipBlanks(i);
      if (i >= end) break;
      std::size_t itemEnd = i;
      bool newCookie = false;
      while (itemEnd < end && text_[itemEnd] != ';') {
        if (text_[itemEnd] == '"') {
          const std::size_t close = text_.substr(0, end).find('"', itemEnd + 1);
          itemEnd = close == std::string_view::npos ? end : close + 1;
          continue;
        }
        if (setCookie && text_[itemEnd] == ',' && startsCookie(itemEnd + 1, end)) {
          newCookie = true;
          break;
        }
        ++itemEnd;
      }
      std::size_t itemBack = itemEnd;
      while (itemBack > i && isBlank(text_[itemBack - 1])) --itemBack;
      const std::string_view item = text_.substr(i, itemBack - i);
      const std::size_t equals = item.find('=');
      const std::string_view name = item.substr(0, std::min(item.size(), equals));
      const bool attribute = setCookie && !firstOfCookie &&
                             attributes.contains(asciiLowered(unicode::trimmed(name)));
      if (!attribute && equals != std::string_view::npos) {
        const std::size_t value = skipBlanks(i + equals + 1);
        if (value < itemBack) {
          const char first = text_[value];
          if (first == '"' && itemBack - value >= 2 && text_[itemBack - 1] == '"') {
            if (itemBack - value > 2) replace(value + 1, itemBack - 1, kRedacted);
          } else {
            replace(value, itemBack, kRedacted);
          }
        }
      } else if (!attribute && (looksLikeCredential(item) || !whole(itemEnd))) {
        replace(i, itemBack, kRedacted);  // a cookie without a name
      }
      firstOfCookie = newCookie;
      i = itemEnd < end ? itemEnd + 1 : end;
    }
    position_ = end;
  }

  // Whether a new cookie ("name=") starts after a comma at `at`.
  bool startsCookie(std::size_t at, std::size_t end) const {
    at = skipBlanks(at);
    std::size_t nameEnd = at;
    while (nameEnd < end && !isSpace(text_[nameEnd]) && std::string_view("=;,\"").find(text_[nameEnd]) == std::string_view::npos) ++nameEnd;
    return nameEnd > at && nameEnd < end && text_[nameEnd] == '=';
  }

  // A quoted name ("password": ..., 'token' = ...) at position_. Its value
  // goes as a sensitive name's does; the name itself is read as text too
  // (it may carry a credential). An ordinary name is left to the rules that
  // follow. The search for its closing quote stops at the first quote that
  // would close it, where the next search starts: no byte is read twice.
  bool quotedPair() {
    const char quote = text_[position_];
    // JSON quoted once more ({\"token\":\"...\"} in a message) closes its
    // name with an escaped quote too.
    const bool escaped = position_ > 0 && text_[position_ - 1] == '\\';
    std::size_t close = position_ + 1;
    while (close < text_.size() && !isLineBreak(text_[close])) {
      if (text_[close] == quote && (!escaped || text_[close - 1] == '\\')) break;
      close += !escaped && text_[close] == '\\' && close + 1 < text_.size() ? 2 : 1;
    }
    if (close >= text_.size() || text_[close] != quote) return false;
    const std::size_t separator = skipBlanks(close + 1);
    if (separator >= text_.size() || (text_[separator] != ':' && text_[separator] != '=')) return false;
    const std::size_t nameEnd = escaped ? close - 1 : close;  // before the backslash
    const std::string_view name = text_.substr(position_ + 1, nameEnd - position_ - 1);
    const NameVerdict verdict = judgeName(name);
    if (!verdict.secret) return false;
    const std::string shown = nested(name);
    if (shown != name) replace(position_ + 1, nameEnd, shown);
    position_ = separator + 1;
    pairValue(skipBlanks(separator + 1), verdict.rule, escaped ? std::nullopt : std::optional<char>(quote));
    return true;
  }

  // JSON from the "{" or "[" at position_ (whole, cut short, or inside
  // other text), read token by token at any depth: the value of a sensitive
  // key goes whole, every key and string is read as text one level down. A
  // string that a ":" (or "=") follows is a key wherever it stands. It ends
  // where the object or array closes or at the first token JSON does not
  // allow there; the text goes on from that token. A "[" opens JSON only
  // where a string, an object or an array follows: "[1/3]" or "[warn]" hold
  // nothing to read.
  bool json() {
    const char opener = text_[position_];
    std::size_t i = skipJSONSpace(position_ + 1);
    if (i >= text_.size()) return false;
    const char first = text_[i];
    if (first != '"' && (opener == '{' ? first != '}' : first != '{' && first != '[')) return false;
    enum class Expect { key, colon, value, next };
    std::vector<char> open{opener};
    Expect expect = opener == '{' ? Expect::key : Expect::value;
    std::optional<ValueRule> sensitiveKey;  // the last string read, when it names a secret
    bool afterString = false;
    i = position_ + 1;
    while (!open.empty()) {
      i = skipJSONSpace(i);
      if (i >= text_.size()) break;
      const char c = text_[i];
      const bool string = c == '"' && (expect == Expect::key || expect == Expect::value);
      if (string) {
        const JSONString read = jsonString(i);
        const NameVerdict verdict = judgeName(read.decoded);
        sensitiveKey = verdict.secret ? std::optional(verdict.rule) : std::nullopt;
        i = read.end;
        if (!read.closed) break;
        afterString = true;
        expect = expect == Expect::key ? Expect::colon : Expect::next;
        continue;
      }
      const bool separator = (c == ':' || c == '=') && (expect == Expect::colon || (expect == Expect::next && afterString));
      afterString = false;
      if (separator) {
        ++i;
        expect = Expect::value;
        if (sensitiveKey) {
          i = skipJSONSpace(i);
          if (i >= text_.size()) break;
          const std::size_t end = jsonValueEnd(text_, i);
          // A string that a ":" follows is a key wherever it stands, even as
          // the value of this one (across a line end, a key's value went on
          // to show as the next key's): goes as the value, and names the next.
          const std::size_t after = skipJSONSpace(end);
          const bool keyToo = text_[i] == '"' && after < text_.size() && (text_[after] == ':' || text_[after] == '=');
          std::optional<ValueRule> nextKey;
          if (keyToo) {
            const JSONString read = scanJSONString(text_, i);
            if (const NameVerdict verdict = judgeName(read.decoded); read.closed && verdict.secret) nextKey = verdict.rule;
          }
          if (!keepsJSONValue(i, end, *sensitiveKey)) {
            replace(i, end, "\"<redacted>\"");
            i = end;
            expect = Expect::next;
            if (keyToo) {
              sensitiveKey = nextKey;
              afterString = true;
            }
          }
        }
      } else if (expect == Expect::value && (c == '{' || c == '[')) {
        open.push_back(c);
        ++i;
        expect = c == '{' ? Expect::key : Expect::value;
      } else if (expect == Expect::value && jsonLiteralEnd(text_, i) != i) {
        i = jsonLiteralEnd(text_, i);
        expect = Expect::next;
      } else if (expect == Expect::next && c == ',') {
        ++i;
        expect = open.back() == '{' ? Expect::key : Expect::value;
      } else if ((c == '}' && open.back() == '{' && (expect == Expect::key || expect == Expect::next)) ||
                 (c == ']' && open.back() == '[' && (expect == Expect::value || expect == Expect::next))) {
        open.pop_back();
        ++i;
        expect = Expect::next;
      } else {
        break;
      }
    }
    position_ = i;
    return true;
  }

  // Whether the JSON value from `begin` to `end` of a sensitive key stays by
  // its look ({"code":404}, {"key":"settings.theme"}): a whole string or
  // number that `rule` keeps.
  bool keepsJSONValue(std::size_t begin, std::size_t end, const ValueRule& rule) const {
    ValueRule byLook = rule;
    byLook.prose = byLook.sentence = false;
    if (text_[begin] == '"') {
      const JSONString string = scanJSONString(text_, begin);
      return string.closed && byLook.keeps(string.decoded);
    }
    return jsonLiteralEnd(text_, begin) == end && whole(end) && byLook.keeps(text_.substr(begin, end - begin));
  }

  std::size_t skipJSONSpace(std::size_t at) const {
    while (at < text_.size() && isSpace(text_[at])) ++at;
    return at;
  }

  // A JSON string at `at`, read as text one level down; written again only
  // when that changed it.
  JSONString jsonString(std::size_t at) {
    JSONString string = scanJSONString(text_, at);
    const std::string shown = nested(string.decoded, !string.closed && !whole(string.end));
    if (shown != string.decoded) {
      replace(at, string.end,
              "\"" + encodedJSONStringContent(shown, string.escapedSlash) + (string.closed ? "\"" : ""));
    }
    return string;
  }

  std::string_view text_;
  int depth_;
  bool cut_;
  std::string out_;
  std::size_t copied_ = 0;
  std::size_t position_ = 0;
};

std::string redactedText(std::string_view text, int depth, bool cut) {
  // Every rule needs a separator (":", "=", a quote) or white space: most
  // texts (a JSON string, a name) have none and are left alone.
  if (text.find_first_of(":=\"' \t\r\n") == std::string_view::npos) return std::string(text);
  if (depth > kMaxNesting) return std::string(kRedacted);
  return Redactor(text, depth, cut).run();
}

// Whether a sensitive key's value stays by its look ({"code":404},
// {"key":"settings.theme"}).
bool keepsJSONMember(const json::Json& member, ValueRule rule) {
  rule.prose = rule.sentence = false;
  if (member.is_string()) return rule.keeps(member.get_ref<const std::string&>());
  return member.is_number_integer() && rule.keeps(member.dump());
}

// Redacts in place; false when the value nests deeper than the walk goes.
bool redactInPlace(json::Json& value, int depth) {
  if (depth > kMaxJSONDepth) return false;
  if (value.is_object()) {
    // A key is text from the network too: it may carry "Bearer X" or
    // "token=X" as much as a value. Two keys that read alike once redacted
    // keep the first member (in key order).
    json::Json redacted = json::Json::object();
    for (auto& [key, member] : value.items()) {
      if (const NameVerdict verdict = judgeName(key); verdict.secret && !keepsJSONMember(member, verdict.rule)) {
        member = std::string(kRedacted);
      } else if (!redactInPlace(member, depth + 1)) {
        return false;
      }
      redacted.emplace(redactedFreeText(key), std::move(member));
    }
    value = std::move(redacted);
  } else if (value.is_array()) {
    for (auto& element : value) {
      if (!redactInPlace(element, depth + 1)) return false;
    }
  } else if (value.is_string()) {
    // A string under an ordinary key may still carry "token=..." or a bearer credential.
    auto& text = value.get_ref<std::string&>();
    text = redactedFreeText(text);
  }
  return true;
}

// Controls neutralised and cut to `limit` characters, looking only at as much
// of a long text as the cut needs.
std::string neutralizedPreview(std::string_view text, std::size_t limit) {
  constexpr std::size_t kChunk = 4096;
  std::string neutral;
  std::size_t offset = 0;
  while (offset < text.size()) {
    // Chunks end on scalar boundaries.
    std::size_t end = std::min(text.size(), offset + kChunk);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    neutral += neutralizeControlCharacters(text.substr(offset, end - offset));
    offset = end;
    // Two characters past the cut: the boundaries before it are then final.
    if (!unicode::hasAtMostCharacters(neutral, limit + 1)) break;
  }
  return unicode::truncatedToCharacters(neutral, limit);
}

// A value that may itself carry a link or a "token=" pair (a redirect
// target in a query): its first `limit` characters redacted, neutralised and
// cut again to `limit`, then "..." when anything was cut. Only the part that
// is shown is scanned, so links nested in values cost no more than their
// length, and whatever the cut keeps of a secret is still redacted.
std::string redactedCut(std::string_view text, std::size_t limit) {
  const bool fits = unicode::hasAtMostCharacters(text, limit);
  std::string kept = fits ? std::string(text) : unicode::truncatedToCharacters(text, limit);
  if (!fits) kept.resize(kept.size() - 3);  // its "..."
  const std::string shown = neutralizeControlCharacters(redactedText(kept, 0, !fits));
  if (!unicode::hasAtMostCharacters(shown, limit)) return unicode::truncatedToCharacters(shown, limit);
  return fits ? shown : shown + "...";
}

// The longest prefix of `bytes` that ends on a whole UTF-8 sequence.
std::string_view withoutCutSequence(std::string_view bytes) {
  std::size_t end = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    if (byte >= 0xC0) {
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      if (length > back) end = bytes.size() - back;
    }
    break;
  }
  return bytes.substr(0, end);
}

}  // namespace

std::string neutralizeControlCharacters(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    const char32_t scalar = unicode::nextScalar(text, offset);
    if (unicode::isControl(scalar)) {
      result += '?';
    } else {
      result.append(text.substr(start, offset - start));
    }
  }
  return result;
}

bool isSensitiveName(std::string_view name) { return judgeName(name).secret; }

std::string redactedFreeText(std::string_view text) { return redactedText(text, 0, false); }

json::Json redactJSONValue(const json::Json& value) {
  json::Json redacted = value;
  return redactInPlace(redacted, 0) ? redacted : json::Json(std::string(kRedacted));
}

namespace {

// Compact JSON with sorted keys, written member by member until the text has
// more than `limit` characters; what it writes is a prefix of the whole text.
std::optional<std::string> serializedPrefix(const json::Json& value, std::size_t limit) {
  try {
    const json::SerializeOptions options{.escapeSlashes = true};
    std::string text(value.is_object() ? "{" : "[");
    bool first = true;
    auto full = [&] { return !unicode::hasAtMostCharacters(text, limit + 1); };
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) {
        if (!first) text += ",";
        first = false;
        text += json::serialize(json::Json(key), options) + ":" + json::serialize(member, options);
        if (full()) return text;
      }
      return text + "}";
    }
    for (const auto& element : value) {
      if (!first) text += ",";
      first = false;
      text += json::serialize(element, options);
      if (full()) return text;
    }
    return text + "]";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> redactedJSONPrefix(std::string_view text, std::size_t limit) {
  if (!unicode::isValidUtf8(text)) return std::nullopt;
  auto parsed = json::Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) return std::nullopt;
  if (!redactInPlace(parsed, 0)) return std::nullopt;
  return serializedPrefix(parsed, limit);
}

}  // namespace

std::optional<std::string> redactJSONText(std::string_view text) {
  if (!unicode::isValidUtf8(text)) return std::nullopt;
  auto parsed = json::Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) return std::nullopt;
  if (!redactInPlace(parsed, 0)) return std::nullopt;
  try {
    return json::serialize(parsed, {.escapeSlashes = true});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string responseBodyPreview(std::span<const std::uint8_t> body) {
  if (body.empty()) return {};
  const std::string_view whole(reinterpret_cast<const char*>(body.data()), body.size());
  // The kept part of a long answer may end inside a character.
  const std::string_view text = withoutCutSequence(whole);
  if (!unicode::isValidUtf8(text)) return "<non-utf8 " + std::to_string(body.size()) + "B>";
  std::string redacted;
  // Only as much of the JSON is written again as the preview shows.
  if (auto json = redactedJSONPrefix(text, kPreviewCharacters)) {
    redacted = std::move(*json);
  } else {
    redacted = redactedFreeText(text);
  }
  return neutralizedPreview(redacted, kPreviewCharacters);
}

std::string redactedErrorDescription(std::string_view description) {
  if (description.size() <= kMaxDescriptionBytes) {
    return neutralizedPreview(redactedFreeText(description), kDescriptionCharacters);
  }
  // Only the start of a longer one is read, as a text cut short.
  const std::string redacted = redactedText(withoutCutSequence(description.substr(0, kMaxDescriptionBytes)), 0, true);
  const std::string shown = neutralizedPreview(redacted, kDescriptionCharacters);
  return unicode::hasAtMostCharacters(redacted, kDescriptionCharacters) ? shown + "..." : shown;
}

std::string errorDiagnostics(const std::exception& error, const std::optional<URL>& url) {
  const DomainError bridged = DomainError::from(error);
  std::string text = "error domain=" + bridged.domain() + " code=" + std::to_string(bridged.code()) +
                     " desc=" + redactedErrorDescription(bridged.description());
  if (const auto& underlying = bridged.underlying()) {
    text += " underlying=" + underlying->domain() + ":" + std::to_string(underlying->code());
  }
  if (url) text += " url=" + redactedURL(url);
  return text;
}

std::string redactedQueryItem(const URLQueryItem& item) {
  std::string name = unicode::truncatedToCharacters(neutralizeControlCharacters(item.name), 64);
  // A code that is a short number is a status ("?code=404").
  const NameVerdict verdict = judgeName(item.name);
  if (verdict.secret && !(item.value && verdict.rule.statusCode && isShortNumber(*item.value))) {
    return name + "=" + std::string(kRedacted);
  }
  if (!item.value) return name;
  return name + "=" + redactedCut(*item.value, 80);
}

std::optional<std::string> redactedQuery(const URL& url) {
  if (!url.query) return std::nullopt;
  // ";" separates items too: a server that reads "a=1;token=x" as two items
  // must not see its token shown as part of a's value.
  const auto items = url.queryItems("&;");
  if (!items || items->empty()) return std::string(kRedacted);
  std::string text;
  const std::size_t shown = std::min<std::size_t>(items->size(), 20);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) text += "&";
    text += redactedQueryItem((*items)[i]);
  }
  if (items->size() > 20) text += "&...";
  return text;
}

std::string redactedURL(const std::optional<URL>& url) {
  if (!url) return "-";
  const std::string scheme = url->scheme ? neutralizeControlCharacters(*url->scheme) : "-";
  std::string host = url->host ? neutralizeControlCharacters(*url->host) : "-";
  if (host.find(':') != std::string::npos && !host.starts_with("[") && !host.ends_with("]")) host = "[" + host + "]";
  std::string authority = host;
  if (url->port) authority += ":" + std::to_string(*url->port);
  const std::string decodedPath = url->decodedPath();
  const std::string path = decodedPath.empty() ? "/" : neutralizeControlCharacters(decodedPath);
  std::string text = scheme + "://" + authority + path;
  if (auto query = redactedQuery(*url); query && !query->empty()) text += "?" + *query;
  return text;
}

}  // namespace tessaran
