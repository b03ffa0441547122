// http_request.h: a parsed HTTP/1.1 request and the pure parts of parsing one.
//
// The grammar is a strict subset of HTTP/1.1: GET, POST and DELETE; an
// origin-form target (kept exactly as sent, query included); header fields
// without repeats; a body delimited by Content-Length alone. Anything else is
// refused, never guessed at. Reading from a connection is in http_io.h.
//
//   auto request = parseRequestHead(headBytes);          // nullopt on any violation
//   request->header("authorization")                      // any letter case
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/raw_enum.h"

namespace tessaran {

enum class HTTPMethod {
  get,
  post,
  delete_,  // "DELETE" (`delete` is a C++ keyword)
};

template <>
struct RawEnumTable<HTTPMethod> {
  static constexpr std::array entries{
      RawCase{HTTPMethod::get, "GET"},
      RawCase{HTTPMethod::post, "POST"},
      RawCase{HTTPMethod::delete_, "DELETE"},
  };
};

struct HTTPRequest {
  HTTPMethod method = HTTPMethod::get;
  std::string path;  // the request target as sent; never decoded or split here
  // Names as received (trimmed), values trimmed. A parsed request never holds
  // two names that differ only in letter case.
  std::map<std::string, std::string> headers;
  std::vector<std::uint8_t> body;

  bool operator==(const HTTPRequest&) const = default;

  // The value of the field whose name matches ignoring letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HTTPRequestLimits {
  static constexpr std::size_t maxHeadLength = 65536;     // bytes before the blank line
  static constexpr std::size_t maxBodyLength = 262144;    // Content-Length
  static constexpr std::size_t maxHeaderFields = 100;
  static constexpr std::size_t maxPathCharacters = 2048;  // extended grapheme clusters
};

// A parsed head whose texts are views into the head's bytes, valid as long
// as those bytes are: parsing allocates nothing, and request() copies the
// texts out for a caller that keeps them. A head of ASCII bytes (nearly
// every head) is split, checked and stored in one pass over its bytes; the
// first byte that is not ASCII sends the whole head through the Unicode rules
// (UTF-8 validation, Unicode whitespace), which decide it alike. Lines end
// at CR LF or a bare LF only; any other control character in a line, a line
// separator or a blank line after the request line refuses the head.
//
//   HTTPRequestHead head;
//   if (head.parse(bytes)) use(head.path(), head.header("content-length"));
class HTTPRequestHead {
 public:
  // The head's bytes without the terminating blank line; false on any violation.
  bool parse(std::string_view head);

  HTTPMethod method() const noexcept { return method_; }
  std::string_view path() const noexcept { return path_; }
  std::size_t fieldCount() const noexcept { return fieldCount_; }
  std::string_view name(std::size_t index) const { return {fields_[index].name, fields_[index].nameLength}; }
  std::string_view value(std::size_t index) const { return {fields_[index].value, fields_[index].valueLength}; }
  // The value of the field whose name matches ignoring ASCII letter case
  // (parsed names are tokens, which are ASCII).
  std::optional<std::string_view> header(std::string_view name) const;

  // The request with these texts copied out and an empty body.
  HTTPRequest request() const;

 private:
  // Trivial, so that the array below costs nothing until a field is stored.
  struct Field {
    const char* name;
    const char* value;
    std::uint32_t nameLength;
    std::uint32_t valueLength;
    std::uint32_t hash;  // of the ASCII-folded name
  };

  enum class AsciiOutcome : std::uint8_t { accepted, refused, notAscii };
  // The whole head in one pass over its bytes, while every byte is ASCII;
  // notAscii at the first byte that is not, for the Unicode rules to decide.
  AsciiOutcome parseAscii(std::string_view head);
  // A field line of an ASCII head from `offset`; moves `offset` past its line end.
  AsciiOutcome addAsciiField(std::string_view head, std::size_t& offset);
  // The Unicode rules, line by line.
  bool parseUnicode(std::string_view head);
  bool addLine(std::string_view line);
  bool addField(std::string_view line);
  // Refuses a repeated name and one field too many; notes the framing fields.
  bool storeField(std::string_view name, std::string_view value, std::uint32_t hash);
  // What the whole head decides once its lines are in: a request line, usable framing.
  bool finish() const;
  void reset();

  HTTPMethod method_ = HTTPMethod::get;
  std::string_view path_;
  bool hasRequestLine_ = false;
  bool hasTransferEncoding_ = false;
  std::optional<std::string_view> contentLength_;
  std::size_t fieldCount_ = 0;
  Field fields_[HTTPRequestLimits::maxHeaderFields];
};

// The head's bytes without the terminating blank line: a request with an
// empty body, or nothing on any violation.
std::optional<HTTPRequest> parseRequestHead(std::string_view head);

struct HTTPRequestLine {
  HTTPMethod method;
  std::string path;
};
std::optional<HTTPRequestLine> parseRequestLine(std::string_view line);
// The same, with the target as a view into the line.
std::optional<std::pair<HTTPMethod, std::string_view>> parseRequestLineView(std::string_view line);

bool isAcceptableRequestPath(std::string_view path);

// 0 when the field is absent, -1 when its value is unusable, else the length.
std::int64_t parseContentLength(std::optional<std::string_view> value);

}  // namespace tessaran
