// The TLS contexts of the server's event loops, one per loop: the first in
// the default library, each other one in a library of its own, made from
// what the first leaves them. Each speaks as the host does, and a session
// any of them issued resumes on every other.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "host_services/detail/host_http_listener.h"
#include "host_services/support/server_fixture.h"

namespace tessaran {
namespace {

struct ClientSettings {
  int maxVersion = 0;             // 0: the library's newest
  std::vector<std::string> alpn;  // offered, in order
  SSL_SESSION* session = nullptr;  // offered for resumption
};

// One handshake of a client with a session of `server`, in memory.
struct Handshake {
  bool completed = false;
  bool resumed = false;
  std::string alpn;              // as settled ("" when none)
  SSL_SESSION* ticket = nullptr;  // the newest resumable session the client got; the caller's
};

Handshake handshakeWith(asio::ssl::context& server, const ClientSettings& settings) {
  Handshake outcome;
  SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(clientContext, SSL_SESS_CACHE_OFF);
  if (settings.maxVersion != 0) SSL_CTX_set_max_proto_version(clientContext, settings.maxVersion);
  SSL* client = SSL_new(clientContext);
  SSL* serving = SSL_new(server.native_handle());
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
  SSL_set_bio(client, clientEnd, clientEnd);
  SSL_set_bio(serving, serverEnd, serverEnd);
  SSL_set_connect_state(client);
  SSL_set_accept_state(serving);
  if (!settings.alpn.empty()) {
    std::string wire;
    for (const auto& protocol : settings.alpn) wire += static_cast<char>(protocol.size()) + protocol;
    SSL_set_alpn_protos(client, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  if (settings.session != nullptr) SSL_set_session(client, settings.session);
  // Each side takes what the other wrote, until both are done or either fails.
  int clientResult = 0;
  int serverResult = 0;
  for (int round = 0; round < 8 && (clientResult != 1 || serverResult != 1); ++round) {
    clientResult = SSL_do_handshake(client);
    serverResult = SSL_do_handshake(serving);
    const auto failed = [](SSL* ssl, int result) {
      const int error = SSL_get_error(ssl, result);
      return result != 1 && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
    };
    if (failed(client, clientResult) || failed(serving, serverResult)) break;
  }
  outcome.completed = clientResult == 1 && serverResult == 1;
  if (outcome.completed) {
    outcome.resumed = SSL_session_reused(client) == 1;
    const unsigned char* selected = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(client, &selected, &length);
    outcome.alpn.assign(reinterpret_cast<const char*>(selected), length);
    // The tickets follow the server's finished handshake: a read takes them in.
    char byte = 0;
    SSL_read(client, &byte, 1);
    SSL_SESSION* received = SSL_get1_session(client);
    if (received != nullptr && SSL_SESSION_is_resumable(received) == 1) {
      outcome.ticket = received;
    } else {
      SSL_SESSION_free(received);
    }
    // A session freed without this side's close_notify is taken for broken
    // and can no longer be resumed.
    SSL_shutdown(client);
  }
  SSL_free(serving);
  SSL_free(client);
  SSL_CTX_free(clientContext);
  return outcome;
}

struct KeyCase {
  const char* name;
  EVP_PKEY* (*generate)();
};

// Every loop's context, as the server makes them: the first before the port,
// the others each on its loop.
std::vector<std::shared_ptr<asio::ssl::context>> loopContexts(const ListenerTLS& tls,
                                                               std::size_t loops) {
  std::vector<std::shared_ptr<asio::ssl::context>> contexts{tls.first};
  for (std::size_t index = 1; index < loops; ++index) contexts.push_back(makeLoopTLSContext(*tls.others, index));
  return contexts;
}

class LoopTLSContexts : public ::testing::TestWithParam<KeyCase> {
 protected:
  static constexpr std::size_t kLoops = 3;
  ListenerTLS tls = makeListenerTLS(testing::makeTestIdentity(GetParam().generate()), kLoops);
  std::vector<std::shared_ptr<asio::ssl::context>> contexts = loopContexts(tls, kLoops);
};

TEST_P(LoopTLSContexts, EveryLoopSpeaksTLS13AndHTTP11Only) {
  struct Case {
    const char* name;
    ClientSettings client;
    bool completes;
    std::string alpn;
  };
  const Case cases[] = {
      {"offers h2 and http/1.1", {.alpn = {"h2", "http/1.1"}}, true, "http/1.1"},
      {"offers no protocol", {}, true, ""},
      {"offers h2 only", {.alpn = {"h2"}}, false, ""},
      {"speaks TLS 1.2 at most", {.maxVersion = TLS1_2_VERSION}, false, ""},
  };
  ASSERT_EQ(contexts.size(), kLoops);
  for (const auto& context : contexts) ASSERT_NE(context, nullptr);
  for (std::size_t loop = 0; loop < contexts.size(); ++loop) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on loop " + std::to_string(loop));
      auto outcome = handshakeWith(*contexts[loop], c.client);
      SSL_SESSION_free(outcome.ticket);
      EXPECT_EQ(outcome.completed, c.completes);
      EXPECT_EQ(outcome.alpn, c.alpn);
    }
  }
}

TEST_P(LoopTLSContexts, ASessionOfOneLoopResumesOnEveryLoop) {
  for (const auto& context : contexts) ASSERT_NE(context, nullptr);
  for (std::size_t issuer = 0; issuer < contexts.size(); ++issuer) {
    auto first = handshakeWith(*contexts[issuer], {});
    ASSERT_TRUE(first.completed);
    ASSERT_NE(first.ticket, nullptr);
    for (std::size_t loop = 0; loop < contexts.size(); ++loop) {
      SCOPED_TRACE("issued on loop " + std::to_string(issuer) + ", offered on loop " + std::to_string(loop));
      auto again = handshakeWith(*contexts[loop], {.session = first.ticket});
      SSL_SESSION_free(again.ticket);
      EXPECT_TRUE(again.completed);
      EXPECT_TRUE(again.resumed);
    }
    SSL_SESSION_free(first.ticket);
  }
}

// The provider that holds a context's key belongs to the library the
// context was made in: one shared by two loops would be a library whose
// locks both take.
TEST_P(LoopTLSContexts, EveryLoopHandshakesInALibraryOfItsOwn) {
  std::vector<const OSSL_PROVIDER*> providers;
  for (const auto& context : contexts) {
    ASSERT_NE(context, nullptr);
    const EVP_PKEY* key = SSL_CTX_get0_privatekey(context->native_handle());
    ASSERT_NE(key, nullptr);
    providers.push_back(EVP_PKEY_get0_provider(key));
  }
  for (std::size_t a = 0; a < providers.size(); ++a) {
    for (std::size_t b = a + 1; b < providers.size(); ++b) {
      EXPECT_NE(providers[a], providers[b]) << "loops " << a << " and " << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, LoopTLSContexts,
                         ::testing::Values(KeyCase{"P256", [] { return EVP_EC_gen("P-256"); }},
                                           KeyCase{"RSA2048", [] { return EVP_RSA_gen(2048); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the server's own executor or one loop, the first context is all
// there is: nothing is left behind for other loops.
TEST(LoopTLSContextsOfOneLoop, TheFirstContextIsAllThereIs) {
  for (const std::size_t loops : {0u, 1u}) {
    SCOPED_TRACE(std::to_string(loops) + " loops");
    auto tls = makeListenerTLS(testing::makeTestIdentity(), loops);
    ASSERT_NE(tls.first, nullptr);
    EXPECT_EQ(tls.others, nullptr);
    auto outcome = handshakeWith(*tls.first, {.alpn = {"http/1.1"}});
    SSL_SESSION_free(outcome.ticket);
    EXPECT_TRUE(outcome.completed);
  }
}

// A loop whose own context cannot be made is told so (it then shares the
// first loop's) instead of getting a context that cannot handshake.
TEST(LoopTLSContextsFromBrokenMaterial, MakeNoContext) {
  const auto tls = makeListenerTLS(testing::makeTestIdentity(), 2);
  ASSERT_NE(tls.others, nullptr);
  const auto otherIdentity = makeListenerTLS(testing::makeTestIdentity(), 2);
  struct Case {
    const char* name;
    void (*breakIt)(LoopTLSMaterial& material, const LoopTLSMaterial& other);
  };
  const Case cases[] = {
      {"a truncated key", [](LoopTLSMaterial& m, const LoopTLSMaterial&) { m.keyDER.resize(m.keyDER.size() / 2); }},
      {"no key", [](LoopTLSMaterial& m, const LoopTLSMaterial&) { m.keyDER.clear(); }},
      {"a truncated certificate",
       [](LoopTLSMaterial& m, const LoopTLSMaterial&) { m.certificateDER.resize(m.certificateDER.size() / 2); }},
      {"another identity's certificate",
       [](LoopTLSMaterial& m, const LoopTLSMaterial& other) { m.certificateDER = other.certificateDER; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopTLSMaterial material;
    material.keyDER = tls.others->keyDER;
    material.certificateDER = tls.others->certificateDER;
    material.ticketKeys = tls.others->ticketKeys;
    c.breakIt(material, *otherIdentity.others);
    EXPECT_EQ(makeLoopTLSContext(material, 1), nullptr);
  }
}

}  // namespace
}  // namespace tessaran
