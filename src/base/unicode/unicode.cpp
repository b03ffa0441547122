#include "base/unicode/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace tessaran::unicode {

GeneralCategory generalCategory(char32_t scalar) {
  switch (static_cast<UCharCategory>(u_charType(static_cast<UChar32>(scalar)))) {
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

bool isAlphanumeric(char32_t scalar) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(scalar));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isNumeric(char32_t scalar) {
  return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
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
icu::BreakIterator* characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> created(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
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
  icu::BreakIterator* iterator = characterIterator();
  if (iterator == nullptr || text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    // Without rule data (or beyond ICU's 32-bit offsets) fall back to scalars.
    for (std::size_t offset = 0; offset < text.size();) {
      std::size_t start = offset;
      nextScalar(text, offset);
      if (!visit(text.substr(start, offset - start))) return;
    }
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  UText utext = UTEXT_INITIALIZER;
  utext_openUTF8(&utext, text.data(), static_cast<std::int64_t>(text.size()), &status);
  iterator->setText(&utext, status);
  std::int32_t start = iterator->first();
  for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
    if (!visit(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)))) break;
  }
  utext_close(&utext);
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

std::string canonicallyComposed(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return std::string(text);
  auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;
  icu::UnicodeString composed = nfc->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string result;
  composed.toUTF8String(result);
  return result;
}

namespace {

// ICU's full case mapping with the root locale; a text too long for ICU stays as it is.
template <class Map>
std::string caseMapped(std::string_view text, Map map) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::string(text);
  auto value = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string result;
  map(value).toUTF8String(result);
  return result;
}

}  // namespace

std::string lowercased(std::string_view text) {
  if (isAscii(text)) return asciiLowercased(text);
  return caseMapped(text, [](icu::UnicodeString& value) -> icu::UnicodeString& {
    return value.toLower(icu::Locale::getRoot());
  });
}

std::string uppercased(std::string_view text) {
  if (isAscii(text)) return asciiUppercased(text);
  return caseMapped(text, [](icu::UnicodeString& value) -> icu::UnicodeString& {
    return value.toUpper(icu::Locale::getRoot());
  });
}

std::string caseFolded(std::string_view text) {
  if (isAscii(text)) return asciiLowercased(text);
  return caseMapped(canonicallyComposed(text),
                    [](icu::UnicodeString& value) -> icu::UnicodeString& { return value.foldCase(); });
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return caseFolded(haystack).find(caseFolded(needle)) != std::string::npos;
}

std::string caseInsensitiveSortKey(std::string_view text) {
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The "C" locale maps to en_US_POSIX, whose order is by code point with
    // capitals first: people's order is the root one there.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::strcmp(locale.getName(), "en_US_POSIX") == 0) locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status)) made.reset();
    if (made) made->setStrength(icu::Collator::SECONDARY);
    return made;
  }();
  // Without collation data the folded text still orders without case.
  if (!collator) return caseFolded(text);
  const auto value = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string key(64, '\0');
  for (;;) {
    const auto needed = collator->getSortKey(value, reinterpret_cast<std::uint8_t*>(key.data()),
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
