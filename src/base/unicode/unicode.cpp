#include "base/unicode/unicode.h"

#include <unicode/ubrk.h>
#include <unicode/ucol.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "base/dynamic_library/dynamic_library.h"

// ICU exports its functions under versioned names (u_charType_72), as its
// headers rename them; its sonames carry the same major version.
#define TESSARAN_ICU_NAME(name) TESSARAN_EXPANDED_NAME(name)
#define TESSARAN_ICU_FILE(name) name ".so." TESSARAN_EXPANDED_NAME(U_ICU_VERSION_MAJOR_NUM)

namespace tessaran::unicode {
namespace {

// ICU, opened the first time a text needs more than ASCII: what the loader
// maps and relocates for it is a large part of a start that never needs it
// (the texts a host reads before its port opens are ASCII). Its C functions,
// named without the prefix and version.
struct IcuLibrary {
  decltype(&::u_charType) charType = nullptr;
  decltype(&::u_getIntPropertyValue) getIntPropertyValue = nullptr;
  decltype(&::u_strFromUTF8WithSub) strFromUTF8WithSub = nullptr;
  decltype(&::u_strToUTF8WithSub) strToUTF8WithSub = nullptr;
  decltype(&::u_strToLower) strToLower = nullptr;
  decltype(&::u_strToUpper) strToUpper = nullptr;
  decltype(&::u_strFoldCase) strFoldCase = nullptr;
  decltype(&::unorm2_getNFCInstance) getNFCInstance = nullptr;
  decltype(&::unorm2_isNormalized) isNormalized = nullptr;
  decltype(&::unorm2_normalize) normalize = nullptr;
  decltype(&::ubrk_open) breakOpen = nullptr;
  decltype(&::ubrk_setUText) breakSetUText = nullptr;
  decltype(&::ubrk_first) breakFirst = nullptr;
  decltype(&::ubrk_next) breakNext = nullptr;
  decltype(&::ubrk_close) breakClose = nullptr;
  decltype(&::utext_openUTF8) textOpenUTF8 = nullptr;
  decltype(&::utext_close) textClose = nullptr;
  decltype(&::uloc_getDefault) defaultLocale = nullptr;
  decltype(&::ucol_open) collatorOpen = nullptr;
  decltype(&::ucol_setStrength) collatorSetStrength = nullptr;
  decltype(&::ucol_getSortKey) collatorSortKey = nullptr;
  decltype(&::ucol_close) collatorClose = nullptr;
};

// nullptr without ICU: then every rule answers as for ASCII alone. The
// internationalisation library (collation) names the common one.
const IcuLibrary* icuLibrary() {
  return openedOnce<IcuLibrary>(TESSARAN_ICU_FILE("libicui18n"), [](const DynamicLibrary& library, IcuLibrary& icu) {
    return library.resolve(TESSARAN_ICU_NAME(u_charType), icu.charType) &&
           library.resolve(TESSARAN_ICU_NAME(u_getIntPropertyValue), icu.getIntPropertyValue) &&
           library.resolve(TESSARAN_ICU_NAME(u_strFromUTF8WithSub), icu.strFromUTF8WithSub) &&
           library.resolve(TESSARAN_ICU_NAME(u_strToUTF8WithSub), icu.strToUTF8WithSub) &&
           library.resolve(TESSARAN_ICU_NAME(u_strToLower), icu.strToLower) &&
           library.resolve(TESSARAN_ICU_NAME(u_strToUpper), icu.strToUpper) &&
           library.resolve(TESSARAN_ICU_NAME(u_strFoldCase), icu.strFoldCase) &&
           library.resolve(TESSARAN_ICU_NAME(unorm2_getNFCInstance), icu.getNFCInstance) &&
           library.resolve(TESSARAN_ICU_NAME(unorm2_isNormalized), icu.isNormalized) &&
           library.resolve(TESSARAN_ICU_NAME(unorm2_normalize), icu.normalize) &&
           library.resolve(TESSARAN_ICU_NAME(ubrk_open), icu.breakOpen) &&
           library.resolve(TESSARAN_ICU_NAME(ubrk_setUText), icu.breakSetUText) &&
           library.resolve(TESSARAN_ICU_NAME(ubrk_first), icu.breakFirst) &&
           library.resolve(TESSARAN_ICU_NAME(ubrk_next), icu.breakNext) &&
           library.resolve(TESSARAN_ICU_NAME(ubrk_close), icu.breakClose) &&
           library.resolve(TESSARAN_ICU_NAME(utext_openUTF8), icu.textOpenUTF8) &&
           library.resolve(TESSARAN_ICU_NAME(utext_close), icu.textClose) &&
           library.resolve(TESSARAN_ICU_NAME(uloc_getDefault), icu.defaultLocale) &&
           library.resolve(TESSARAN_ICU_NAME(ucol_open), icu.collatorOpen) &&
           library.resolve(TESSARAN_ICU_NAME(ucol_setStrength), icu.collatorSetStrength) &&
           library.resolve(TESSARAN_ICU_NAME(ucol_getSortKey), icu.collatorSortKey) &&
           library.resolve(TESSARAN_ICU_NAME(ucol_close), icu.collatorClose);
  });
}

// The general category of an ASCII scalar, as Unicode gives it.
GeneralCategory asciiCategory(char32_t scalar) {
  if (scalar < 0x20 || scalar == 0x7f) return GeneralCategory::control;
  if (scalar >= '0' && scalar <= '9') return GeneralCategory::decimalNumber;
  if (scalar >= 'A' && scalar <= 'Z') return GeneralCategory::uppercaseLetter;
  if (scalar >= 'a' && scalar <= 'z') return GeneralCategory::lowercaseLetter;
  switch (scalar) {
    case ' ': return GeneralCategory::spaceSeparator;
    case '$': return GeneralCategory::currencySymbol;
    case '(': case '[': case '{': return GeneralCategory::openPunctuation;
    case ')': case ']': case '}': return GeneralCategory::closePunctuation;
    case '+': case '<': case '=': case '>': case '|': case '~': return GeneralCategory::mathSymbol;
    case '-': return GeneralCategory::dashPunctuation;
    case '^': case '`': return GeneralCategory::modifierSymbol;
    case '_': return GeneralCategory::connectorPunctuation;
    default: return GeneralCategory::otherPunctuation;  // ! " # % & ' * , . / : ; ? @ backslash
  }
}

bool isLetterMarkOrNumber(GeneralCategory category) {
  return category <= GeneralCategory::otherNumber;  // the L*, M* and N* cases come first
}

}  // namespace

GeneralCategory generalCategory(char32_t scalar) {
  if (scalar < 0x80) return asciiCategory(scalar);
  const IcuLibrary* icu = icuLibrary();
  if (!icu) return GeneralCategory::unassigned;
  switch (static_cast<UCharCategory>(icu->charType(static_cast<UChar32>(scalar)))) {
    case U_UPPERCASE_LETTER: return GeneralCategory::uppercaseLetter;
    case U_LOWERCASE_LETTER: return GeneralCategory::lowercaseLetter;
    case U_TITLECASE_LETTER: return GeneralCategory::titlecaseLetter;
    case U_MODIFIER_LETTER: return GeneralCategory::modifierLetter;
    case U_OTHER_LETTER: return GeneralCategory::otherLetter;
    case U_NON_SPACING_MARK: return GeneralCategory::nonspacingMark;
    case U_COMBINING_SPACING_MARK: return GeneralCategory::spacingMark;
    case U_ENCLOSING_MARK: return GeneralCategory::enclosingMark;
    case U_DECIMAL_DIGIT_NUMBER: return GeneralCategory::decimalNumber;
    case U_LETTER_NUMBER: return GeneralCategory::letterNumber;
    case U_OTHER_NUMBER: return GeneralCategory::otherNumber;
    case U_CONNECTOR_PUNCTUATION: return GeneralCategory::connectorPunctuation;
    case U_DASH_PUNCTUATION: return GeneralCategory::dashPunctuation;
    case U_START_PUNCTUATION: return GeneralCategory::openPunctuation;
    case U_END_PUNCTUATION: return GeneralCategory::closePunctuation;
    case U_INITIAL_PUNCTUATION: return GeneralCategory::initialPunctuation;
    case U_FINAL_PUNCTUATION: return GeneralCategory::finalPunctuation;
    case U_OTHER_PUNCTUATION: return GeneralCategory::otherPunctuation;
    case U_MATH_SYMBOL: return GeneralCategory::mathSymbol;
    case U_CURRENCY_SYMBOL: return GeneralCategory::currencySymbol;
    case U_MODIFIER_SYMBOL: return GeneralCategory::modifierSymbol;
    case U_OTHER_SYMBOL: return GeneralCategory::otherSymbol;
    case U_SPACE_SEPARATOR: return GeneralCategory::spaceSeparator;
    case U_LINE_SEPARATOR: return GeneralCategory::lineSeparator;
    case U_PARAGRAPH_SEPARATOR: return GeneralCategory::paragraphSeparator;
    case U_CONTROL_CHAR: return GeneralCategory::control;
    case U_FORMAT_CHAR: return GeneralCategory::format;
    case U_SURROGATE: return GeneralCategory::surrogate;
    case U_PRIVATE_USE_CHAR: return GeneralCategory::privateUse;
    default: return GeneralCategory::unassigned;
  }
}

bool isControl(char32_t scalar) {
  if (scalar < 0x80) return scalar < 0x20 || scalar == 0x7f;
  auto category = generalCategory(scalar);
  return category == GeneralCategory::control || category == GeneralCategory::format;
}

bool isWhitespaceOrNewline(char32_t scalar) {
  if (scalar == '\t' || (scalar >= 0x0a && scalar <= 0x0d) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029) {
    return true;
  }
  if (scalar < 0x80) return scalar == ' ';
  return generalCategory(scalar) == GeneralCategory::spaceSeparator;
}

bool isAlphanumeric(char32_t scalar) { return isLetterMarkOrNumber(generalCategory(scalar)); }

bool isNumeric(char32_t scalar) {
  if (scalar < 0x80) return scalar >= '0' && scalar <= '9';
  const IcuLibrary* icu = icuLibrary();
  return icu && icu->getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// ---- Scalars

bool isAscii(std::string_view text) {
  // Eight bytes at a time: any high bit anywhere decides.
  std::size_t i = 0;
  std::uint64_t bits = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    bits |= word;
  }
  for (; i < text.size(); ++i) bits |= static_cast<unsigned char>(text[i]);
  return (bits & 0x8080808080808080ULL) == 0;
}

char32_t nextScalar(std::string_view text, std::size_t& offset) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (bytes[offset] < 0x80) return bytes[offset++];
  // ICU's macro works on 32-bit indices; decode within a window so that any
  // length works. A scalar never spans more than four bytes.
  const std::size_t window = std::min<std::size_t>(text.size() - offset, 4);
  std::int32_t index = 0;
  UChar32 scalar = 0;
  U8_NEXT_OR_FFFD(bytes + offset, index, static_cast<std::int32_t>(window), scalar);
  offset += static_cast<std::size_t>(index);
  return static_cast<char32_t>(scalar);
}

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t offset = 0; offset < text.size();) {
    if (bytes[offset] < 0x80) {
      ++offset;
      continue;
    }
    const std::size_t window = std::min<std::size_t>(text.size() - offset, 4);
    std::int32_t index = 0;
    UChar32 scalar = 0;
    U8_NEXT(bytes + offset, index, static_cast<std::int32_t>(window), scalar);
    if (scalar < 0) return false;
    offset += static_cast<std::size_t>(index);
  }
  return true;
}

std::u32string scalars(std::string_view text) {
  std::u32string result;
  result.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) result.push_back(nextScalar(text, offset));
  return result;
}

void appendUtf8(std::string& out, char32_t scalar) {
  if (scalar > 0x10ffff || (scalar >= 0xd800 && scalar <= 0xdfff)) scalar = 0xfffd;
  std::uint8_t buffer[4];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(scalar));
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// ---- Characters

namespace {

// One character break iterator per thread: creating one loads rule data, and
// an iterator must not be shared between threads.
struct BreakIteratorCloser {
  void operator()(UBreakIterator* iterator) const { icuLibrary()->breakClose(iterator); }
};

UBreakIterator* characterIterator() {
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator = [] {
    std::unique_ptr<UBreakIterator, BreakIteratorCloser> created;
    const IcuLibrary* icu = icuLibrary();
    if (!icu) return created;
    UErrorCode status = U_ZERO_ERROR;
    created.reset(icu->breakOpen(UBRK_CHARACTER, "", nullptr, 0, &status));  // "": the root locale
    if (U_FAILURE(status)) created.reset();
    return created;
  }();
  return iterator.get();
}

// Calls visit(character) for each character in order until it returns false.
template <class Visit>
void forEachCharacter(std::string_view text, Visit visit) {
  if (isAscii(text)) {
    // In ASCII every byte is a character of its own, except that CR LF is one.
    for (std::size_t i = 0; i < text.size();) {
      std::size_t length = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      if (!visit(text.substr(i, length))) return;
      i += length;
    }
    return;
  }
  UBreakIterator* iterator = characterIterator();
  if (iterator == nullptr || text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    // Without rule data (or beyond ICU's 32-bit offsets) fall back to scalars.
    for (std::size_t offset = 0; offset < text.size();) {
      std::size_t start = offset;
      nextScalar(text, offset);
      if (!visit(text.substr(start, offset - start))) return;
    }
    return;
  }
  const IcuLibrary& icu = *icuLibrary();
  UErrorCode status = U_ZERO_ERROR;
  UText utext = UTEXT_INITIALIZER;
  icu.textOpenUTF8(&utext, text.data(), static_cast<std::int64_t>(text.size()), &status);
  icu.breakSetUText(iterator, &utext, &status);
  std::int32_t start = icu.breakFirst(iterator);
  for (std::int32_t end = icu.breakNext(iterator); end != UBRK_DONE; start = end, end = icu.breakNext(iterator)) {
    if (!visit(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)))) break;
  }
  icu.textClose(&utext);
}

}  // namespace

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  forEachCharacter(text, [&](std::string_view) {
    ++count;
    return true;
  });
  return count;
}

bool hasAtMostCharacters(std::string_view text, std::size_t maximum) {
  // A character has at least one byte.
  if (text.size() <= maximum) return true;
  std::size_t count = 0;
  forEachCharacter(text, [&](std::string_view) { return ++count <= maximum; });
  return count <= maximum;
}

std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> result;
  forEachCharacter(text, [&](std::string_view character) {
    result.push_back(character);
    return true;
  });
  return result;
}

// ---- Whole texts

std::string_view trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!isWhitespaceOrNewline(nextScalar(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last scalar: skip continuation bytes,
    // at most three, so an ill-formed tail is read the same way forwards.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    std::size_t offset = start;
    char32_t scalar = nextScalar(text, offset);
    if (offset != end) {
      // The bytes before `end` are not one whole scalar (ill-formed): keep them.
      break;
    }
    if (!isWhitespaceOrNewline(scalar)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

// UTF-16 for ICU's functions; ill-formed bytes become U+FFFD. Nothing for a
// text too long for ICU's 32-bit lengths.
std::optional<std::u16string> utf16(const IcuLibrary& icu, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  // A UTF-8 text never has more UTF-16 units than bytes.
  std::u16string units(text.size(), u'\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  icu.strFromUTF8WithSub(units.data(), static_cast<std::int32_t>(units.size()), &length, text.data(),
                         static_cast<std::int32_t>(text.size()), 0xfffd, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  units.resize(static_cast<std::size_t>(length));
  return units;
}

std::string utf8(const IcuLibrary& icu, std::u16string_view units) {
  // At most three bytes per UTF-16 unit.
  std::string text(units.size() * 3, '\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  icu.strToUTF8WithSub(text.data(), static_cast<std::int32_t>(text.size()), &length, units.data(),
                       static_cast<std::int32_t>(units.size()), 0xfffd, nullptr, &status);
  if (U_FAILURE(status)) return {};
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// One of ICU's string functions that write into a buffer and say how much
// they needed: called again with that much room when it was short.
template <class Write>
std::optional<std::u16string> written(std::size_t guess, Write write) {
  std::u16string out(std::max<std::size_t>(guess, 1), u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t needed = write(out.data(), static_cast<std::int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(needed), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(needed));
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string canonicallyComposed(std::string_view text) {
  // ASCII is composed already.
  if (isAscii(text)) return std::string(text);
  const IcuLibrary* icu = icuLibrary();
  if (!icu) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = icu->getNFCInstance(&status);
  if (U_FAILURE(status) || nfc == nullptr) return std::string(text);
  const auto source = utf16(*icu, text);
  if (!source) return std::string(text);
  const auto length = static_cast<std::int32_t>(source->size());
  if (icu->isNormalized(nfc, source->data(), length, &status) && U_SUCCESS(status)) return std::string(text);
  const auto composed = written(source->size(), [&](UChar* out, std::int32_t capacity, UErrorCode* error) {
    return icu->normalize(nfc, source->data(), length, out, capacity, error);
  });
  if (!composed) return std::string(text);
  return utf8(*icu, *composed);
}

namespace {

// ICU's full case mapping; a text too long for ICU stays as it is, and
// without ICU only its ASCII letters are mapped (`withoutIcu`).
template <class Map>
std::string caseMapped(std::string_view text, std::string (*withoutIcu)(std::string_view), Map map) {
  const IcuLibrary* icu = icuLibrary();
  if (!icu) return withoutIcu(text);
  const auto source = utf16(*icu, text);
  if (!source) return std::string(text);
  const auto length = static_cast<std::int32_t>(source->size());
  const auto mapped = written(source->size(), [&](UChar* out, std::int32_t capacity, UErrorCode* error) {
    return map(*icu, out, capacity, source->data(), length, error);
  });
  return mapped ? utf8(*icu, *mapped) : std::string(text);
}

}  // namespace

std::string lowercased(std::string_view text) {
  if (isAscii(text)) return asciiLowercased(text);
  return caseMapped(text, asciiLowercased, [](const IcuLibrary& icu, UChar* out, std::int32_t capacity,
                                              const UChar* source, std::int32_t length, UErrorCode* error) {
    return icu.strToLower(out, capacity, source, length, "", error);  // "": the root locale, no tailoring
  });
}

std::string uppercased(std::string_view text) {
  if (isAscii(text)) return asciiUppercased(text);
  return caseMapped(text, asciiUppercased, [](const IcuLibrary& icu, UChar* out, std::int32_t capacity,
                                              const UChar* source, std::int32_t length, UErrorCode* error) {
    return icu.strToUpper(out, capacity, source, length, "", error);
  });
}

std::string caseFolded(std::string_view text) {
  if (isAscii(text)) return asciiLowercased(text);
  return caseMapped(canonicallyComposed(text), asciiLowercased,
                    [](const IcuLibrary& icu, UChar* out, std::int32_t capacity, const UChar* source,
                       std::int32_t length, UErrorCode* error) {
    return icu.strFoldCase(out, capacity, source, length, U_FOLD_CASE_DEFAULT, error);
  });
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return caseFolded(haystack).find(caseFolded(needle)) != std::string::npos;
}

namespace {

struct CollatorCloser {
  void operator()(UCollator* collator) const { icuLibrary()->collatorClose(collator); }
};

}  // namespace

std::string caseInsensitiveSortKey(std::string_view text) {
  thread_local std::unique_ptr<UCollator, CollatorCloser> collator = [] {
    std::unique_ptr<UCollator, CollatorCloser> made;
    const IcuLibrary* icu = icuLibrary();
    if (!icu) return made;
    UErrorCode status = U_ZERO_ERROR;
    // The "C" locale maps to en_US_POSIX, whose order is by code point with
    // capitals first: people's order is the root one there.
    const char* locale = icu->defaultLocale();
    if (locale == nullptr || std::strcmp(locale, "en_US_POSIX") == 0) locale = "";
    made.reset(icu->collatorOpen(locale, &status));
    if (U_FAILURE(status)) made.reset();
    if (made) icu->collatorSetStrength(made.get(), UCOL_SECONDARY);
    return made;
  }();
  // Without collation data the folded text still orders without case.
  if (!collator) return caseFolded(text);
  const IcuLibrary& icu = *icuLibrary();
  const auto value = utf16(icu, text);
  if (!value) return caseFolded(text);
  std::string key(64, '\0');
  for (;;) {
    const auto needed = icu.collatorSortKey(collator.get(), value->data(), static_cast<std::int32_t>(value->size()),
                                            reinterpret_cast<std::uint8_t*>(key.data()),
                                            static_cast<std::int32_t>(key.size()));
    if (needed <= 0) return caseFolded(text);
    if (static_cast<std::size_t>(needed) <= key.size()) {
      // The key ends with its terminating zero byte, which orders nothing.
      key.resize(static_cast<std::size_t>(needed) - 1);
      return key;
    }
    key.resize(static_cast<std::size_t>(needed));
  }
}

std::string controlsReplacedAndTrimmed(std::string_view text) {
  std::string replaced;
  replaced.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const char32_t scalar = nextScalar(text, offset);
    appendUtf8(replaced, isControl(scalar) ? U'?' : scalar);
  }
  return std::string(trimmed(replaced));
}

std::string truncatedToCharacters(std::string_view text, std::size_t limit) {
  // A character has at least one byte.
  if (text.size() <= limit) return std::string(text);
  // Only the first `limit` characters are looked at, and one more to know
  // that the text goes on: a long text costs no more than a short one.
  std::size_t count = 0;
  std::size_t end = 0;
  forEachCharacter(text, [&](std::string_view character) {
    if (count == limit) return false;
    ++count;
    end = static_cast<std::size_t>(character.data() + character.size() - text.data());
    return true;
  });
  if (end >= text.size()) return std::string(text);
  return std::string(text.substr(0, end)) + "...";
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string asciiUppercased(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

std::string asciiLowercased(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

}  // namespace tessaran::unicode
