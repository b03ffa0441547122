/*
 * Parses XML property lists from text and from files, and checks both the values read and the
 * documents refused. plist wraps a value in the usual frame, so a case names only what matters to
 * it. Typed access goes through as and valueText, which give a pointer, null when the kind does
 * not match. Refused documents and files give an empty result.
 */
#include "platform/property_list/property_list.h"

#include <gmock/gmock.h>

#include <fstream>

#include "support/temp_folder.h"

namespace tessaran {
namespace {

// Accepted documents carry a document type too, so the parser cannot simply refuse every DOCTYPE;
// the entity case below differs by declaring entities inside its own.
std::string plist(std::string_view body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
)") + std::string(body) + "\n</plist>\n";
}

TEST(PropertyList, ReadsEveryKindOfValue) {
  // The data is split over indented lines, so whitespace has to be skipped before decoding: 3q2+
  // gives DE AD BE and 7w== gives EF.
  auto value = PropertyList::parse(plist(R"(<dict>
	<key>CFBundleIdentifier</key>
	<string>com.apple.dt.Xcode</string>
	<key>Escaped</key><string>a &lt;b&gt; &amp; &#x263A;</string>
	<key>Empty</key><string/>
	<key>Count</key><integer>-42</integer>
	<key>Ratio</key><real>2.5</real>
	<key>Yes</key><true/>
	<key>No</key><false/>
	<key>When</key><date>2024-11-05T10:00:00Z</date>
	<key>Bytes</key><data>
	  3q2+
	  7w==
	</data>
	<key>List</key><array><string>x</string><dict/></array>
</dict>)"));
  ASSERT_TRUE(value);
  const auto* dictionary = value->as<PropertyListDictionary>();
  ASSERT_NE(dictionary, nullptr);
  EXPECT_EQ(*valueText(*dictionary, "CFBundleIdentifier"), "com.apple.dt.Xcode");
  EXPECT_EQ(*valueText(*dictionary, "Escaped"), "a <b> & \u263A");
  // An empty element is a present, empty text; a missing key gives null instead.
  EXPECT_EQ(*valueText(*dictionary, "Empty"), "");
  EXPECT_EQ(*dictionary->at("Count").as<std::int64_t>(), -42);
  EXPECT_EQ(*dictionary->at("Ratio").as<double>(), 2.5);
  EXPECT_EQ(*dictionary->at("Yes").as<bool>(), true);
  EXPECT_EQ(*dictionary->at("No").as<bool>(), false);
  // The date stays the text of the document and is not converted to a point in time.
  EXPECT_EQ(dictionary->at("When").as<PropertyListDate>()->text, "2024-11-05T10:00:00Z");
  EXPECT_EQ(*dictionary->at("Bytes").as<PropertyListValue::Data>(), (PropertyListValue::Data{0xDE, 0xAD, 0xBE, 0xEF}));
  const auto* list = dictionary->at("List").as<PropertyListArray>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(*(*list)[0].as<std::string>(), "x");
  EXPECT_TRUE((*list)[1].as<PropertyListDictionary>()->empty());
  // A value of another kind is not text.
  EXPECT_EQ(valueText(*dictionary, "Count"), nullptr);
  // A missing key and a value of another kind look the same to the caller of valueText.
  EXPECT_EQ(valueText(*dictionary, "Missing"), nullptr);
}

// The document is a string with its own length, not a C string, so the binary case can give its 11
// bytes explicitly.
struct Refused {
  const char* name;
  std::string document;
};

TEST(PropertyList, RefusesWhatIsNotAnXmlPropertyList) {
  std::string deep;
  // The nesting is well formed, so its depth of 65 arrays is the reason left to refuse it.
  for (int level = 0; level < 65; ++level) deep += "<array>";
  for (int level = 0; level < 65; ++level) deep += "</array>";
  // Each case breaks one rule. The overflowing integer has 20 digits, while the largest signed
  // 64-bit value has 19. In the last case b stands for ten times a, which is ten letters, so the
  // short text would expand to 100 letters; repeated over more levels, such growth exhausts
  // memory.
  for (const auto& c : std::vector<Refused>{
           {"Empty", ""},
           {"Binary", std::string("bplist00\xd1\x01\x02", 11)},
           {"NotWellFormed", plist("<dict><key>a</key><string>b</dict>")},
           {"OtherRoot", "<dict><key>a</key><string>b</string></dict>"},
           {"NoValue", plist("")},
           {"TwoValues", plist("<string>a</string><string>b</string>")},
           {"KeyWithoutValue", plist("<dict><key>a</key></dict>")},
           {"ValueWithoutKey", plist("<dict><string>a</string></dict>")},
           {"KeyInArray", plist("<array><key>a</key></array>")},
           {"UnknownElement", plist("<dict><key>a</key><blob>b</blob></dict>")},
           {"ElementInString", plist("<string>a<b/></string>")},
           {"TextInDictionary", plist("<dict>stray<key>a</key><string>b</string></dict>")},
           {"BadInteger", plist("<integer>12x</integer>")},
           {"IntegerOverflow", plist("<integer>99999999999999999999</integer>")},
           {"BadReal", plist("<real>one</real>")},
           {"TextInTrue", plist("<true>yes</true>")},
           {"BadData", plist("<data>!!!!</data>")},
           {"TooDeep", plist(deep)},
           {"EntityDeclared", R"(<?xml version="1.0"?>
<!DOCTYPE plist [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>
<plist><string>&b;</string></plist>)"},
       }) {
    EXPECT_FALSE(PropertyList::parse(c.document)) << c.name;
  }
}

TEST(PropertyList, ReadsTheDictionaryOfAFile) {
  testing::TempFolder folder;
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(folder / "Info.plist") << plist("<dict><key>CFBundleShortVersionString</key><string>16.2</string></dict>");
  std::ofstream(folder / "Array.plist") << plist("<array/>");
  auto info = PropertyList::readDictionary(folder / "Info.plist");
  ASSERT_TRUE(info);
  EXPECT_EQ(*valueText(*info, "CFBundleShortVersionString"), "16.2");
  // A valid property list, but its value is an array and not a dictionary.
  EXPECT_FALSE(PropertyList::readDictionary(folder / "Array.plist"));
  EXPECT_FALSE(PropertyList::readDictionary(folder / "Missing.plist"));
  EXPECT_FALSE(PropertyList::readDictionary(folder.path()));  // a folder
  {
    // The block closes the stream, and so flushes it, before the file is read. The text alone has
    // the maximum size, so the tags around it take the file over the limit.
    std::ofstream big(folder / "Big.plist");
    big << plist("<string>" + std::string(PropertyList::kMaximumFileSize, 'a') + "</string>");
  }
  EXPECT_FALSE(PropertyList::readDictionary(folder / "Big.plist"));
}

}  // namespace
}  // namespace tessaran
