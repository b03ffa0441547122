/*
 * Reads XML property lists into PropertyListValue trees, using expat opened at run time.
 * readDictionary() loads a file within the size limit and hands it to parse(), which connects
 * expat's callbacks to a Builder and feeds the document in one call. The Builder keeps a stack of
 * open elements: start() pushes a frame, text() fills it, and end() pops it and attaches the
 * finished value to the frame below. Whatever goes wrong ends in an empty optional, with no reason
 * given.
 */
#include "platform/property_list/property_list.h"

#include <expat.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>

#include "base/base64/base64.h"
#include "base/dynamic_library/dynamic_library.h"

namespace tessaran {

// Gives null both for a missing key and for a value that is not a string. The pointer leads into
// the dictionary, so it lasts only as long as that entry.
const std::string* valueText(const PropertyListDictionary& dictionary, std::string_view key) {
  auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : found->second.as<std::string>();
}

namespace PropertyList {
namespace {

// expat's functions called here, under their names without "XML_". expat is
// opened the first time a document is read (Xcode's and the bundles'
// Info.plist, none of them before the host's port opens); a process without
// it reads every document as nothing.
struct ExpatLibrary {
  decltype(&::XML_ParserCreate) ParserCreate = nullptr;
  decltype(&::XML_ParserFree) ParserFree = nullptr;
  decltype(&::XML_SetUserData) SetUserData = nullptr;
  decltype(&::XML_SetElementHandler) SetElementHandler = nullptr;
  decltype(&::XML_SetCharacterDataHandler) SetCharacterDataHandler = nullptr;
  decltype(&::XML_SetEntityDeclHandler) SetEntityDeclHandler = nullptr;
  decltype(&::XML_Parse) Parse = nullptr;
  decltype(&::XML_StopParser) StopParser = nullptr;
};

const ExpatLibrary* expatLibrary() {
  return openedOnce<ExpatLibrary>("libexpat.so.1", [](const DynamicLibrary& library, ExpatLibrary& expat) {
    // The chain stops at the first symbol that is missing and answers false, so a partly filled
    // table is not reported as usable.
    return library.resolve("XML_ParserCreate", expat.ParserCreate) &&
           library.resolve("XML_ParserFree", expat.ParserFree) && library.resolve("XML_SetUserData", expat.SetUserData) &&
           library.resolve("XML_SetElementHandler", expat.SetElementHandler) &&
           library.resolve("XML_SetCharacterDataHandler", expat.SetCharacterDataHandler) &&
           library.resolve("XML_SetEntityDeclHandler", expat.SetEntityDeclHandler) &&
           library.resolve("XML_Parse", expat.Parse) && library.resolve("XML_StopParser", expat.StopParser);
  });
}

bool isXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmedXml(std::string_view text) {
  while (!text.empty() && isXmlBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXmlBlank(text.back())) text.remove_suffix(1);
  return text;
}

// from_chars takes no leading plus sign, so one is removed first. The whole text must be used up:
// " +42 " gives 42, while "12a", "0x1F", an empty text and a number beyond 64 bits give nothing.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  text = trimmedXml(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Follows the same steps as parseInteger(); from_chars ignores the locale, so the decimal
// separator is a point everywhere.
std::optional<double> parseReal(std::string_view text) {
  text = trimmedXml(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// <data> is base64 that writers wrap over several lines.
std::optional<PropertyListValue::Data> parseData(std::string_view text) {
  // The line breaks and indentation are dropped before the decoder sees the text.
  std::string compact;
  for (char c : text) {
    if (!isXmlBlank(c)) compact += c;
  }
  return base64Decode(compact);
}

// Builds the value of one document from expat's events. Every event after a
// failure is ignored and the parser is stopped, so a refused document costs
// no more than the part read before the refusal.
class Builder {
 public:
  Builder(const ExpatLibrary& expat, XML_Parser parser) : expat_(expat), parser_(parser) {}

  // A value exists only once the plist element has closed without a failure; result_ alone could
  // belong to a document that was refused later.
  std::optional<PropertyListValue> take() {
    if (failed_ || !done_ || !result_) return std::nullopt;
    return std::move(result_);
  }

  // Checks the new element against the innermost open one before pushing a frame. The root must be
  // plist, a plist takes one value, a leaf takes no children, and a dictionary alternates between
  // a key and a value.
  void start(std::string_view name) {
    if (failed_) return;
    if (done_) return fail();
    if (stack_.empty()) {
      if (name != "plist") return fail();
      stack_.push_back(Frame{.kind = Kind::plist});
      return;
    }
    Frame& parent = stack_.back();
    if (parent.kind == Kind::leaf) return fail();
    if (parent.kind == Kind::plist && parent.holdsValue) return fail();
    // With no key waiting, a dictionary accepts nothing but a key; once pendingKey is set, the
    // code below expects a value.
    if (parent.kind == Kind::dictionary && !parent.pendingKey) {
      if (name != "key") return fail();
      stack_.push_back(Frame{.kind = Kind::leaf, .element = "key"});
      return;
    }
    if (name == "dict" || name == "array") {
      // Only dictionaries and arrays count towards the depth; end() takes the count back when they
      // close.
      if (++containerDepth_ > kMaximumDepth) return fail();
      Frame frame{.kind = name == "dict" ? Kind::dictionary : Kind::array};
      frame.value.storage = name == "dict" ? PropertyListValue::Storage(PropertyListDictionary{})
                                           : PropertyListValue::Storage(PropertyListArray{});
      stack_.push_back(std::move(frame));
      return;
    }
    static constexpr std::string_view kLeaves[] = {"string", "integer", "real", "true", "false", "date", "data"};
    for (auto leaf : kLeaves) {
      if (name == leaf) {
        stack_.push_back(Frame{.kind = Kind::leaf, .element = std::string(name)});
        return;
      }
    }
    // Reached by unknown names, and also by a second key while the first still waits for its
    // value.
    fail();
  }

  void text(std::string_view characters) {
    if (failed_ || stack_.empty()) return;
    Frame& top = stack_.back();
    if (top.kind == Kind::leaf) {
      // expat may deliver the text of one element in several pieces, so they are joined here and
      // interpreted only when the element ends.
      top.text.append(characters);
    } else if (!trimmedXml(characters).empty()) {
      fail();  // text between the elements of a container
    }
  }

  void end() {
    if (failed_ || stack_.empty()) return;
    // The frame leaves the stack before its value is attached, because attach() and endLeaf() take
    // the top of the stack as the parent.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    switch (frame.kind) {
      case Kind::plist:
        // An empty plist element is refused.
        if (!frame.holdsValue) return fail();
        done_ = true;
        return;
      case Kind::dictionary:
        if (frame.pendingKey) return fail();  // a key without its value
        --containerDepth_;
        return attach(std::move(frame.value));
      case Kind::array:
        --containerDepth_;
        return attach(std::move(frame.value));
      case Kind::leaf:
        return endLeaf(frame);
    }
  }

  // expat may still deliver an event or two after it is told to stop, which is why the handlers
  // test failed_ first. XML_FALSE makes the stop final, and Parse() then reports an error.
  void fail() {
    if (failed_) return;
    failed_ = true;
    expat_.StopParser(parser_, XML_FALSE);
  }

 private:
  enum class Kind { plist, dictionary, array, leaf };
  struct Frame {
    Kind kind;
    std::string element;                   // leaves: the element's name
    std::string text;                      // leaves: the text read so far
    PropertyListValue value;               // containers: the value built so far
    std::optional<std::string> pendingKey; // dictionaries: a key waiting for its value
    bool holdsValue = false;               // plist: its one value has been read
  };

  // Turns the collected text into a typed value. Keys and strings keep their blanks exactly as
  // written, while dates are trimmed but not checked.
  void endLeaf(const Frame& frame) {
    const std::string& element = frame.element;
    if (element == "key") {
      // The parent is a dictionary here, since start() opens a key nowhere else.
      stack_.back().pendingKey = frame.text;
      return;
    }
    if (element == "string") return attach(PropertyListValue{frame.text});
    if (element == "date") return attach(PropertyListValue{PropertyListDate{std::string(trimmedXml(frame.text))}});
    if (element == "true" || element == "false") {
      if (!trimmedXml(frame.text).empty()) return fail();
      return attach(PropertyListValue{element == "true"});
    }
    if (element == "integer") {
      auto value = parseInteger(frame.text);
      return value ? attach(PropertyListValue{*value}) : fail();
    }
    if (element == "real") {
      auto value = parseReal(frame.text);
      return value ? attach(PropertyListValue{*value}) : fail();
    }
    // Only data is left, because start() admits no other leaf names.
    auto data = parseData(frame.text);
    return data ? attach(PropertyListValue{std::move(*data)}) : fail();
  }

  // There is always a parent: the plist frame lies at the bottom of the stack and closes last.
  void attach(PropertyListValue value) {
    Frame& parent = stack_.back();
    switch (parent.kind) {
      case Kind::plist:
        result_ = std::move(value);
        parent.holdsValue = true;
        return;
      case Kind::dictionary: {
        auto& dictionary = std::get<PropertyListDictionary>(parent.value.storage);
        // With a repeated key the later value wins: a = 1 followed by a = 2 leaves 2.
        dictionary.insert_or_assign(std::move(*parent.pendingKey), std::move(value));
        // Clearing the key makes the dictionary expect a key again.
        parent.pendingKey.reset();
        return;
      }
      case Kind::array:
        std::get<PropertyListArray>(parent.value.storage).push_back(std::move(value));
        return;
      case Kind::leaf:
        return fail();  // not reached: start() refuses elements inside leaves
    }
  }

  const ExpatLibrary& expat_;
  XML_Parser parser_;
  // Open elements, outermost first. While the integer for key "a" is being read, it holds the
  // plist, the dictionary with pendingKey "a", and the integer's leaf.
  std::vector<Frame> stack_;
  std::size_t containerDepth_ = 0;
  std::optional<PropertyListValue> result_;
  bool done_ = false;
  bool failed_ = false;
};

// Carries the function table because ParserFree, like the other expat functions, is reached only
// through it.
struct ParserDeleter {
  const ExpatLibrary* expat;
  void operator()(XML_Parser parser) const { expat->ParserFree(parser); }
};

}  // namespace

std::optional<PropertyListValue> parse(std::string_view document) {
  if (document.size() > kMaximumFileSize) return std::nullopt;
  const ExpatLibrary* expat = expatLibrary();
  if (!expat) return std::nullopt;
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(expat->ParserCreate(nullptr), ParserDeleter{expat});
  if (!parser) return std::nullopt;
  Builder builder(*expat, parser.get());
  // expat keeps this address and passes it to each callback, so the builder must stay where it is
  // until parsing ends.
  expat->SetUserData(parser.get(), &builder);
  expat->SetElementHandler(
      parser.get(),
      [](void* data, const XML_Char* name, const XML_Char**) { static_cast<Builder*>(data)->start(name); },
      [](void* data, const XML_Char*) { static_cast<Builder*>(data)->end(); });
  expat->SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* text, int length) {
    static_cast<Builder*>(data)->text(std::string_view(text, static_cast<std::size_t>(length)));
  });
  // Entity declarations are how a document makes itself expand without
  // bound; a property list never needs one.
  expat->SetEntityDeclHandler(parser.get(), [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                            const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Builder*>(data)->fail();
  });
  // XML_TRUE marks this as the last piece, so a document that breaks off with elements still open
  // is an error here.
  if (expat->Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE) != XML_STATUS_OK) {
    return std::nullopt;
  }
  return builder.take();
}

std::optional<PropertyListDictionary> readDictionary(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string document;
  char buffer[65536];
  // The last read usually comes up short and fails, yet its bytes count. A file of 70000 bytes
  // gives 65536, then 4464 with the stream failed, and then 0, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    document.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checked after every piece, so an oversized file is given up early instead of being loaded
    // whole.
    if (document.size() > kMaximumFileSize) return std::nullopt;
  }
  // Reaching the end also fails the stream, so only bad() tells a real read error from a finished
  // file.
  if (in.bad()) return std::nullopt;
  auto value = parse(document);
  if (!value) return std::nullopt;
  // A valid document whose top value is an array or a plain value counts as no dictionary.
  auto* dictionary = std::get_if<PropertyListDictionary>(&value->storage);
  if (!dictionary) return std::nullopt;
  return std::move(*dictionary);
}

}  // namespace PropertyList
}  // namespace tessaran
