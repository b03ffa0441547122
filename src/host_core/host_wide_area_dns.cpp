/*
 * Publishes the host as a DNS service in a zone file and rewrites that file only when its records
 * change. writeZoneIfChanged drives the work: zoneText checks the addresses, builds the records
 * and puts a hash of them, taken without the serial, on the first line. That hash is compared with
 * the one in the file on disk; if they differ, the old serial is read, nextSerial moves past it
 * and the file is replaced. The file is the only state kept between runs, so the code that writes
 * it and the two parsers must agree on its format.
 */
#include "host_core/host_wide_area_dns.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <vector>

#include "base/unicode/unicode.h"
#include "host_core/host_data_folder.h"
#include "platform/files/private_files.h"

namespace tessaran {
namespace {

// hashFromText looks for the same key without the semicolon, so both spellings must change
// together. If they part, no hash is found and each call rewrites the zone under a new serial.
constexpr std::string_view kHashPrefix = "; tessaran-content-hash: ";
// Used for hashing only, so that a new serial alone does not change the hash. The timers repeat
// those in soaLine; a timer altered only there would leave the hash equal and existing files as
// they are.
constexpr std::string_view kSerialPlaceholderSOA = "@ IN SOA ns1 hostmaster SERIAL 7200 3600 1209600 60";
constexpr std::size_t kMaxCharacterString = 255;  // RFC 1035, 3.3: one length byte

using unicode::trimmed;

// The white space of a zone file's fields.
bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// An optional that holds an empty string counts as absent.
bool nonEmpty(const std::optional<std::string>& value) { return value.has_value() && !value->empty(); }

bool isAddress(int family, const std::string& text) {
  // Large enough for either family. The parsed bytes are dropped; only a result of 1 means a
  // well-formed address, so empty text and host names fail.
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(family, text.c_str(), buffer) == 1;
}

// One TXT character-string in master-file form: quoted, with backslash and
// double quote escaped and every byte outside printable ASCII as \DDD.
std::string quotedTXT(std::string_view text) {
  // The limit counts raw bytes, before escaping makes the text longer: 255 pass, 256 throw.
  if (text.size() > kMaxCharacterString) throw HostWideAreaDNSError(HostWideAreaDNSError::Case::txtStringTooLong);
  std::string out = "\"";
  for (char c : text) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative. The bytes 0xC3 0xA9 come
    // out as \195\169.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(byte));
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The order of the entries is part of the hashed text, so moving one makes the next call rewrite
// the zone. Optional values that are absent or empty leave out their whole entry.
std::vector<std::string> txtStrings(const HostWideAreaDNS::Inputs& in) {
  std::vector<std::string> strings;
  auto display = trimmed(in.displayName);
  strings.push_back("displayName=" + std::string(display.empty() ? "Tessaran Host" : display));
  strings.push_back("port=" + std::to_string(in.port));
  strings.push_back(std::string("tls=") + (in.tlsEnabled ? "1" : "0"));
  if (nonEmpty(in.bindMode)) strings.push_back("bind=" + *in.bindMode);
  if (nonEmpty(in.lanHost)) strings.push_back("lanHost=" + *in.lanHost);
  if (nonEmpty(in.tailnetDNS)) strings.push_back("tailnetDns=" + *in.tailnetDNS);
  if (!in.tailnetIPv4.empty()) strings.push_back("tailnetIPv4=" + in.tailnetIPv4);
  if (nonEmpty(in.tailnetIPv6)) strings.push_back("tailnetIPv6=" + *in.tailnetIPv6);
  if (nonEmpty(in.fingerprint)) strings.push_back("fp=" + *in.fingerprint);
  if (nonEmpty(in.publicScheme)) strings.push_back("publicScheme=" + *in.publicScheme);
  if (in.publicPort && *in.publicPort >= 1) strings.push_back("publicPort=" + std::to_string(*in.publicPort));
  return strings;
}

// The addresses go into the records unquoted and unescaped, so text that is not an address must be
// stopped here. An empty IPv4 address throws; an empty IPv6 address only means that there is no
// AAAA record.
void checkAddresses(const HostWideAreaDNS::Inputs& in) {
  // The A records always name the IPv4 address, so it must be one.
  if (!isAddress(AF_INET, in.tailnetIPv4)) throw HostWideAreaDNSError(HostWideAreaDNSError::Case::invalidAddress);
  if (nonEmpty(in.tailnetIPv6) && !isAddress(AF_INET6, *in.tailnetIPv6)) {
    throw HostWideAreaDNSError(HostWideAreaDNSError::Case::invalidAddress);
  }
}

std::string soaLine(std::string_view serial) {
  return "@ IN SOA ns1 hostmaster " + std::string(serial) + " 7200 3600 1209600 60";
}

// Lines 2 to the end of the file; the SOA line is passed in.
std::string zoneBody(const HostWideAreaDNS::Inputs& in, std::string_view soa, std::string_view computerName) {
  const std::string host = HostWideAreaDNS::dnsLabel(computerName.empty() ? "tessaran" : computerName, "tessaran");
  // The suffix can push the name past the label limit, so it goes through dnsLabel again. "Studio
  // Mac" gives the host studio-mac and the instance studio-mac-host.
  const std::string instance = HostWideAreaDNS::dnsLabel(host + "-host", "tessaran-host");
  const std::string service(HostWideAreaDNS::serviceType);
  std::string txt;
  for (const auto& text : txtStrings(in)) {
    // The space keeps the quoted strings apart as separate character-strings of one TXT record.
    if (!txt.empty()) txt += ' ';
    txt += quotedTXT(text);
  }
  std::string body;
  // Names without a final dot are completed with this origin, which puts ns1 and the host inside
  // the zone.
  body += "$ORIGIN " + std::string(HostWideAreaDNS::zoneOrigin) + "\n";
  body += "$TTL 60\n";
  body += std::string(soa) + "\n";
  body += "@ IN NS ns1\n";
  body += "ns1 IN A " + in.tailnetIPv4 + "\n";
  body += host + " IN A " + in.tailnetIPv4 + "\n";
  if (nonEmpty(in.tailnetIPv6)) body += host + " IN AAAA " + *in.tailnetIPv6 + "\n";
  // A client follows the PTR to the instance, then reads the port and host from its SRV record and
  // the settings from its TXT record, so the instance name must be the same in all three.
  body += service + " IN PTR " + instance + "." + service + "\n";
  body += instance + "." + service + " IN SRV 0 0 " + std::to_string(in.port) + " " + host + "\n";
  body += instance + "." + service + " IN TXT " + txt + "\n";
  return body;
}

std::vector<std::string_view> lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final newline adds no empty
  // line: "a\n" gives one line, "a\n\nb" gives three.
  std::vector<std::string_view> result;
  while (!text.empty()) {
    auto end = text.find('\n');
    result.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return result;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> result;
  std::size_t index = 0;
  while (index < line.size()) {
    while (index < line.size() && isASCIISpace(line[index])) ++index;
    std::size_t start = index;
    while (index < line.size() && !isASCIISpace(line[index])) ++index;
    if (index > start) result.push_back(line.substr(start, index - start));
  }
  return result;
}

// The hash of the first line of the form "; tessaran-content-hash: <hash>".
std::optional<std::string> hashFromText(std::string_view text) {
  for (auto line : lines(text)) {
    auto rest = trimmed(line);
    if (rest.empty() || rest.front() != ';') continue;
    rest = trimmed(rest.substr(1));
    constexpr std::string_view kKey = "tessaran-content-hash:";
    if (rest.substr(0, kKey.size()) != kKey) continue;
    rest = trimmed(rest.substr(kKey.size()));
    // A key with no value, or with several words after it, is passed over and the search goes on.
    if (rest.empty() || words(rest).size() != 1) continue;
    return std::string(rest);
  }
  return std::nullopt;
}

// The serial of the first "@ IN SOA <mname> <rname> <serial> ..." line.
std::optional<std::int64_t> serialFromText(std::string_view text) {
  for (auto line : lines(text)) {
    auto parts = words(line);
    if (parts.size() < 6 || parts[0] != "@" || parts[1] != "IN" || parts[2] != "SOA") continue;
    auto digits = parts[5];
    // from_chars would accept a leading minus, so the digits are checked first. A field that is
    // not a number lets the search go on, while one too large for 64 bits ends it without a
    // serial.
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::int64_t serial = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), serial);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return serial;
  }
  return std::nullopt;
}

std::optional<std::string> readText(const std::filesystem::path& path) {
  try {
    auto bytes = files::readFile(path);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable counts as no previous zone
  }
}

}  // namespace

namespace {

const char* messageOf(HostWideAreaDNSError::Case errorCase) {
  switch (errorCase) {
    case HostWideAreaDNSError::Case::invalidAddress: return "Zone address is not a valid IP address.";
    case HostWideAreaDNSError::Case::txtStringTooLong: return "Zone TXT value is longer than 255 bytes.";
  }
  return "";
}

}  // namespace

HostWideAreaDNSError::HostWideAreaDNSError(Case errorCase) : TypedError(errorCase, messageOf(errorCase)) {}

std::filesystem::path HostWideAreaDNS::zoneFilePath(const std::filesystem::path& baseDirectory) {
  return baseDirectory / "dns" / std::string(zoneFileName);
}

std::filesystem::path HostWideAreaDNS::zoneFilePath() { return zoneFilePath(hostBaseDirectory()); }

// Lower-cases ASCII letters and turns each run of other disallowed bytes into one hyphen; hyphens
// in the text are copied one by one. "Lab Mac (2)" becomes "lab-mac-2-" and, once the ends are
// stripped, "lab-mac-2".
std::string HostWideAreaDNS::dnsLabel(std::string_view text, std::string_view fallback) {
  std::string label;
  bool inRun = false;
  for (char c : trimmed(text)) {
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    bool allowed = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-';
    if (allowed) {
      label += lower;
      inRun = false;
    } else if (!inRun) {
      label += '-';
      inRun = true;
    }
  }
  auto first = label.find_first_not_of('-');
  // Nothing but hyphens is left, as with "***" or blank text. The fallback is returned unchecked,
  // so it must already be a usable label.
  if (first == std::string::npos) return std::string(fallback);
  label.erase(0, first);
  label.erase(label.find_last_not_of('-') + 1);
  // DNS allows 63 bytes in a label. The text is pure ASCII by now, so the cut cannot split a
  // character.
  if (label.size() >= 64) label.resize(63);
  return label;
}

// 32-bit FNV-1a: xor the byte in, then multiply, with unsigned overflow wrapping. The cast keeps
// the result the same whether char is signed or not, and %08x keeps leading zeros, so the hash is
// eight digits long.
std::string HostWideAreaDNS::contentHash(std::string_view text) {
  std::uint32_t hash = 0x811c9dc5u;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", hash);
  return hex;
}

std::string HostWideAreaDNS::zoneText(const Inputs& inputs, std::int64_t serial) {
  return zoneText(inputs, serial, computerName());
}

std::string HostWideAreaDNS::zoneText(const Inputs& inputs, std::int64_t serial, std::string_view computerName) {
  checkAddresses(inputs);
  // The records are built twice, first with the fixed SOA line for the hash, then with the real
  // serial for the file. Two serials with the same inputs and computer name therefore give the
  // same hash.
  const std::string hash = contentHash(zoneBody(inputs, kSerialPlaceholderSOA, computerName));
  return std::string(kHashPrefix) + hash + "\n" + zoneBody(inputs, soaLine(std::to_string(serial)), computerName);
}

std::int64_t HostWideAreaDNS::nextSerial(std::optional<std::int64_t> previous, std::chrono::system_clock::time_point now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  // The first serial of the local day, YYYYMMDD01.
  const std::int64_t base = std::stoll(std::string(prefix) + "01");
  if (!previous) return base;
  // Never go back: after YYYYMMDD99 the next serial is the previous one plus 1,
  // even though its leading digits no longer spell today's date, so that
  // secondaries keep seeing a larger serial.
  const std::int64_t following = *previous + 1;
  // Same day: YYYYMMDD07 is followed by YYYYMMDD08.
  if (std::to_string(*previous).starts_with(prefix)) return following;
  // A serial from an earlier day gives way to today's base; one ahead of today, as after the clock
  // was set back, is still counted up.
  return std::max(base, following);
}

// Takes the first pretty host name that is not blank, then the system's host name, then a fixed
// name, so the result is not empty.
std::string HostWideAreaDNS::computerName() {
  if (std::ifstream machineInfo("/etc/machine-info"); machineInfo) {
    std::string line;
    while (std::getline(machineInfo, line)) {
      constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
      if (!line.starts_with(kKey)) continue;
      std::string value = line.substr(kKey.size());
      // Strips one matching pair of quotes; the size check keeps a lone quote from counting as
      // both ends.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (!trimmed(value).empty()) return value;
    }
  }
  // The array is zeroed and its last byte withheld from gethostname, so even a cut-off name ends
  // in a null.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  return "tessaran";
}

HostWideAreaDNS::Result HostWideAreaDNS::writeZoneIfChanged(const Inputs& inputs) {
  return writeZoneIfChanged(inputs, hostBaseDirectory(), computerName(), std::chrono::system_clock::now());
}

HostWideAreaDNS::Result HostWideAreaDNS::writeZoneIfChanged(const Inputs& inputs, const std::filesystem::path& baseDirectory,
                                                            std::string_view computerName,
                                                            std::chrono::system_clock::time_point now) {
  const auto path = zoneFilePath(baseDirectory);
  // Build first: bad inputs fail before anything on disk changes.
  const std::string draft = zoneText(inputs, 0, computerName);
  const auto newHash = hashFromText(draft);
  files::ensurePrivateFolder(baseDirectory);
  files::makeDirectories(path.parent_path(), 0755);

  std::optional<std::int64_t> previousSerial;
  if (auto previous = readText(path)) {
    if (newHash) {
      // Compares the stored hash line, not the records below it: a file edited by hand with its
      // hash line intact is left alone. False tells the caller that nothing was written.
      if (auto oldHash = hashFromText(*previous); oldHash && *oldHash == *newHash) return {path.string(), false};
    }
    // Stays empty when no SOA serial can be read, and numbering then starts at today's first
    // serial.
    previousSerial = serialFromText(*previous);
  }
  const std::string text = zoneText(inputs, nextSerial(previousSerial, now), computerName);
  // The zone is public data meant for a DNS server, which may run as another user.
  files::writeFileAtomically(path, text, 0644);
  return {path.string(), true};
}

}  // namespace tessaran
