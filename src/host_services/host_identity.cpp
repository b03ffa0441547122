/*
 * Converts a host's identity record to and from JSON, makes new random host IDs, and builds the
 * typed errors raised around that identity. Decoding and encoding share the keys "createdAt" and
 * "hostID", with the date held as seconds from a reference date, so a change to one side must be
 * made to the other. Each error factory composes a full sentence for the base class and keeps the
 * bare reason apart as the message.
 */
#include "host_services/host_identity.h"

#include <cstdio>

#include "base/crypto/crypto.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "host_core/reference_date.h"

namespace tessaran {

HostIdentity HostIdentity::decode(const json::JsonReader& reader) {
  auto date = dateFromReferenceSeconds(reader.get<double>("createdAt"));
  // The date is checked before "hostID" is read, so a record with both fields bad is reported
  // under the "createdAt" path.
  if (!date) json::fail(json::DecodingError::Case::dataCorrupted, json::appended(reader.codingPath(), "createdAt"), "Date is not finite");
  return {reader.get<std::string>("hostID"), *date};
}

void HostIdentity::encode(json::JsonWriter& writer) const {
  writer.set("createdAt", secondsSinceReferenceDate(createdAt));
  writer.set("hostID", hostID);
}

std::string newHostID() {
  auto bytes = crypto::randomBytes(16);
  if (!bytes) throw HostIdentityError::tlsBootstrapFailed("secure random bytes are unavailable");
  auto& b = *bytes;
  // These two masks set the version 4 and variant bits of a random UUID and leave the other 122
  // bits random: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating null make 37.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

HostIdentityError::HostIdentityError(Case errorCase, std::string message, std::string text)
    : TypedError(errorCase, std::move(text)), message_(std::move(message)) {}

HostIdentityError HostIdentityError::tlsBootstrapFailed(std::string message) {
  // The sentence is built first because the next line moves the message away.
  std::string text = "Failed to generate TLS identity: " + message;
  return HostIdentityError(Case::tlsBootstrapFailed, std::move(message), std::move(text));
}

HostIdentityError HostIdentityError::missingIdentityData() {
  return HostIdentityError(Case::missingIdentityData, {}, "Host identity data is missing.");
}

HostIdentityError HostIdentityError::tlsPasswordUnavailable(std::string message) {
  std::string text = "The TLS identity's password cannot be read now (" + message +
                     "); the identity is kept. Unlock the keyring or start the secret service, then try again.";
  return HostIdentityError(Case::tlsPasswordUnavailable, std::move(message), std::move(text));
}

HostIdentityError HostIdentityError::tlsPasswordUnreadable(HostTLSIdentityTrouble trouble) {
  using Cause = HostTLSIdentityTrouble::Cause;
  // Any cause other than the two tested here is worded as damage, so a new Cause value needs its
  // own branch.
  std::string message = trouble.cause == Cause::passwordMissing    ? "its password is missing"
                        : trouble.cause == Cause::passwordMismatch ? "its password does not open it"
                                                                   : "its password is damaged";
  std::string text = "the TLS identity in " + trouble.bundleURL.string() + " is kept, but " + message;
  HostIdentityError error(Case::tlsPasswordUnreadable, std::move(message), std::move(text));
  // The trouble is moved only now, after its cause and bundle path have been read for the text.
  error.trouble_ = std::move(trouble);
  return error;
}

HostIdentityError HostIdentityError::identityUnreadable(const std::filesystem::path& identityURL, std::string cause) {
  std::string text = "Cannot read " + identityURL.filename().string() + " in " + identityURL.parent_path().string() +
                     ": " + cause + ". It is kept as it is: restore it from a backup, or move it away to start as a " +
                     "new host (every device then pairs again).";
  return HostIdentityError(Case::identityUnreadable, std::move(cause), std::move(text));
}

// Picks the wording from the error code. Comparing with std::errc matches by portable condition,
// so a system-category code such as EACCES also equals permission_denied.
HostIdentityError HostIdentityError::identityUnreadable(const std::filesystem::path& identityURL, std::error_code error) {
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    // The file may well be whole: access is what to mend, not the file.
    std::string cause = "permission denied";
    // Written out here, since the other overload would advise restoring a backup or starting as a
    // new host.
    std::string text = "Cannot read " + identityURL.filename().string() + " in " + identityURL.parent_path().string() +
                       ": " + cause + ". It is kept as it is: give the user the host runs as read and write access " +
                       "to it and to its folder, then start the host again.";
    return HostIdentityError(Case::identityUnreadable, std::move(cause), std::move(text));
  }
  if (error == std::errc::is_a_directory) return identityUnreadable(identityURL, "it is a folder, not a file");
  // What the file reader says of a FIFO, a device or a socket in its place.
  if (error == std::errc::invalid_argument) return identityUnreadable(identityURL, "it is not a regular file");
  // The host never follows a link in its data folder.
  if (error == std::errc::too_many_symbolic_link_levels) {
    return identityUnreadable(identityURL, "it is a symbolic link, which the host does not follow");
  }
  // Any other code keeps the system's own description as the cause.
  return identityUnreadable(identityURL, error.message());
}

}  // namespace tessaran
