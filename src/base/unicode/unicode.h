// unicode.h: the one Unicode helper, on ICU. Every text rule of the system
// that speaks of characters, categories, whitespace or case goes through it.
//
// Texts are UTF-8 in std::string_view. Ill-formed bytes never fail: they read
// as U+FFFD (one per maximal ill-formed subsequence), which is neither a
// control character nor whitespace. Use isValidUtf8() where a rule must refuse
// them. Every function is pure and safe to call from any thread.
//
//   unicode::characterCount("e\u0301")       == 1     // extended grapheme clusters
//   unicode::trimmed("\u00a0 name\n")        == "name"
//   unicode::lowercased("ÉCOLE")             == "école" // locale-independent
//   unicode::anyScalar(text, unicode::isControl)        // Cc or Cf anywhere
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran::unicode {

// The Unicode general categories (two-letter code in the comment).
enum class GeneralCategory {
  uppercaseLetter,       // Lu
  lowercaseLetter,       // Ll
  titlecaseLetter,       // Lt
  modifierLetter,        // Lm
  otherLetter,           // Lo
  nonspacingMark,        // Mn
  spacingMark,           // Mc
  enclosingMark,         // Me
  decimalNumber,         // Nd
  letterNumber,          // Nl
  otherNumber,           // No
  connectorPunctuation,  // Pc
  dashPunctuation,       // Pd
  openPunctuation,       // Ps
  closePunctuation,      // Pe
  initialPunctuation,    // Pi
  finalPunctuation,      // Pf
  otherPunctuation,      // Po
  mathSymbol,            // Sm
  currencySymbol,        // Sc
  modifierSymbol,        // Sk
  otherSymbol,           // So
  spaceSeparator,        // Zs
  lineSeparator,         // Zl
  paragraphSeparator,    // Zp
  control,               // Cc
  format,                // Cf
  surrogate,             // Cs
  privateUse,            // Co
  unassigned,            // Cn
};

GeneralCategory generalCategory(char32_t scalar);

// Control characters: categories Cc and Cf.
bool isControl(char32_t scalar);
// Whitespace and newlines: category Zs, tab, U+000A...U+000D, U+0085, U+2028, U+2029.
bool isWhitespaceOrNewline(char32_t scalar);
// Letters, marks and numbers: categories L*, M* and N*.
bool isAlphanumeric(char32_t scalar);
// Any scalar with a Unicode numeric type (decimal digits of every script,
// but also fractions, Roman numerals and the like).
bool isNumeric(char32_t scalar);

// ---- Scalars

// Well-formed UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool isValidUtf8(std::string_view text);
// Only bytes below 0x80 (so valid UTF-8, one scalar per byte).
bool isAscii(std::string_view text);

// Decodes the scalar that starts at `offset` and moves `offset` past it.
// `offset` must be below text.size().
char32_t nextScalar(std::string_view text, std::size_t& offset);

template <class Predicate>
bool anyScalar(std::string_view text, Predicate predicate) {
  for (std::size_t offset = 0; offset < text.size();) {
    if (predicate(nextScalar(text, offset))) return true;
  }
  return false;
}

template <class Predicate>
bool allScalars(std::string_view text, Predicate predicate) {
  return !anyScalar(text, [&](char32_t scalar) { return !predicate(scalar); });
}

std::u32string scalars(std::string_view text);
void appendUtf8(std::string& out, char32_t scalar);

// ---- Characters (extended grapheme clusters)

std::size_t characterCount(std::string_view text);
// Same as characterCount(text) <= maximum, but stops counting early.
bool hasAtMostCharacters(std::string_view text, std::size_t maximum);
// The characters in order, as views into `text`.
std::vector<std::string_view> characters(std::string_view text);

// ---- Whole texts

// Removes whitespace and newlines (the set above) from both ends.
std::string_view trimmed(std::string_view text);
// The full Unicode lower-case mapping with no locale's tailoring.
std::string lowercased(std::string_view text);
// The full Unicode upper-case mapping with no locale's tailoring ("ß" gives "SS").
std::string uppercased(std::string_view text);
// ASCII letters only, every other byte unchanged: for protocol tokens (codec
// names, profile ids) that compare case-insensitively by ASCII.
std::string asciiUppercased(std::string_view text);
// Byte for byte equal once ASCII letters are folded, without allocating.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
std::string asciiLowercased(std::string_view text);
// Canonical composition (NFC). Comparing two composed texts byte by byte
// orders them by Unicode scalar values, with no locale.
std::string canonicallyComposed(std::string_view text);

// ---- Comparing what people typed (search fields, sorted names)

// Full Unicode case folding of the composed text, no locale: two texts that
// differ only in letter case fold to the same bytes.
std::string caseFolded(std::string_view text);
// Whether `needle` occurs in `haystack` with letter case ignored; an empty
// needle occurs everywhere.
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);
// A key whose byte order is the current locale's alphabetical order with
// letter case ignored (ICU collation at secondary strength): compare keys
// with <, equal keys mean the names compare equal. One collator per thread.
std::string caseInsensitiveSortKey(std::string_view text);

// One printable line from outside text: every control character (Cc, Cf,
// line breaks and tabs included) becomes "?", then whitespace is trimmed from
// both ends. Because controls go first, a trailing line feed stays as "?".
std::string controlsReplacedAndTrimmed(std::string_view text);
// The text when it has at most `limit` characters, else its first `limit`
// characters followed by "...".
std::string truncatedToCharacters(std::string_view text, std::size_t limit);

}  // namespace tessaran::unicode
