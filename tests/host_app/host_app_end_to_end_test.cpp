// A user's first session with tessaran-host, end to end: the real program,
// its own TLS identity and pairing store, HTTPS on loopback, in a temporary
// home with the secrets kept in files there.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host_app/host_info_builders.h"
#include "host_process.h"
#include "host_services/host_identity.h"
#include "models/json/json_reader.h"
#include "models/json/json_writer.h"
#include "models/pairing_messages.h"
#include "pinned_https_client.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using testing::HostProcess;
using testing::HTTPReply;
using testing::PinnedHTTPSClient;
using testing::TempFolder;

constexpr const char* kHostName = "E2E Host";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

class HostAppEndToEnd : public ::testing::Test {
 protected:
  HostProcess startHost() { return HostProcess::start(folders, {"--name", kHostName, "--no-bonjour"}); }

  PinnedHTTPSClient client(const HostProcess& host) { return {"127.0.0.1", host.port(), host.fingerprint()}; }

  std::string pairBody(const std::string& code) {
    return R"({"deviceName":"Ana's phone","model":"iPhone","pairingCode":")" + code + R"("})";
  }

  // The description the host must give: its id from its identity file, the
  // name it was given, this build's version and this machine's system.
  std::string expectedHostBody() {
    auto identity = json::decodeText<HostIdentity>(readFile(folders.dataDirectory / "host-identity.json"));
    return json::encodeText(makeHostInfo(identity.hostID, kHostName, "", ""), {.escapeSlashes = true});
  }

  TempFolder temp;
  HostProcess::Folders folders{temp / "home", temp / "data", temp / "secrets"};
};

TEST_F(HostAppEndToEnd, PairsANewDeviceAndKeepsItAcrossARestart) {
  HostProcess host = startHost();
  ASSERT_EQ(host.fingerprint().size(), 64u);
  ASSERT_EQ(host.pairingCode().size(), 6u);
  EXPECT_EQ(host.connectLink(), "https://127.0.0.1:" + std::to_string(host.port()) + "/pair?code=" +
                                    host.pairingCode() + "&name=E2E%20Host&fp=" + host.fingerprint());

  // Anyone may ask which protocol the host speaks.
  HTTPReply protocol = client(host).exchange("GET", "/v1/protocol");
  EXPECT_EQ(protocol.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(protocol.header("Content-Type"), "application/json");
  EXPECT_EQ(protocol.body,
            R"({"features":["command.v1","pairing.v1","sessions.v1","signaling.websocket","transport.tls13"],)"
            R"("minimumSupportedVersion":1,"protocolVersion":1})");

  // The code the owner reads on the console pairs the device.
  HTTPReply paired = client(host).exchange("POST", "/v1/pair", std::nullopt, pairBody(host.pairingCode()));
  ASSERT_EQ(paired.statusLine, "HTTP/1.1 200 OK") << paired.body;
  auto pairResponse = json::decodeText<PairResponse>(paired.body);
  const std::string token = pairResponse.deviceToken;
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(paired.body, R"({"deviceToken":")" + token +
                             R"(","expiresInSeconds":2592000,"minimumSupportedProtocolVersion":1,"protocolVersion":1,)"
                             R"("serverCertificateFingerprint":")" +
                             host.fingerprint() + R"("})");

  // The code is used up; the console shows the next one.
  HTTPReply again = client(host).exchange("POST", "/v1/pair", std::nullopt, pairBody(host.pairingCode()));
  EXPECT_EQ(again.statusLine, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(again.body, R"({"error":"unauthorized"})");
  auto newCode = host.waitForLine([](const std::string& line) {
    return line.find("Pairing code:") != std::string::npos && line.find("(new)") != std::string::npos;
  });
  ASSERT_TRUE(newCode) << host.standardOutput();
  EXPECT_EQ(newCode->find(host.pairingCode()), std::string::npos);

  HTTPReply hostInfo = client(host).exchange("GET", "/v1/host", token);
  EXPECT_EQ(hostInfo.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(hostInfo.body, expectedHostBody());

  HTTPReply wrongToken = client(host).exchange("GET", "/v1/host", std::string("not-the-token"));
  EXPECT_EQ(wrongToken.statusLine, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(wrongToken.body, R"({"error":"unauthorized"})");

  // No simulator inventory runs yet: the list says so instead of being empty.
  HTTPReply simulators = client(host).exchange("GET", "/v1/simulators", token);
  EXPECT_EQ(simulators.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(simulators.body, R"({"error":"simulators_unavailable"})");

  // A client that pins another certificate never gets an answer.
  PinnedHTTPSClient impostor("127.0.0.1", host.port(), std::string(64, '0'));
  EXPECT_THROW(impostor.exchange("GET", "/v1/protocol"), std::exception);

  const std::string firstFingerprint = host.fingerprint();
  const std::string firstCode = host.pairingCode();
  EXPECT_EQ(host.stop(), 0) << host.standardError();
  EXPECT_NE(host.standardOutput().find("Tessaran host stopped."), std::string::npos);
  // Codes and tokens go to the console's pairing lines only, never to errors.
  EXPECT_EQ(host.standardError().find(token), std::string::npos);
  EXPECT_EQ(host.standardError().find(firstCode), std::string::npos);

  // After a restart the device's token still works against the same certificate.
  HostProcess restarted = startHost();
  EXPECT_EQ(restarted.fingerprint(), firstFingerprint);
  HTTPReply afterRestart = client(restarted).exchange("GET", "/v1/host", token);
  EXPECT_EQ(afterRestart.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(afterRestart.body, expectedHostBody());
  EXPECT_EQ(client(restarted).exchange("GET", "/v1/host", std::string("not-the-token")).statusLine,
            "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(restarted.stop(), 0) << restarted.standardError();
}

}  // namespace
}  // namespace tessaran
