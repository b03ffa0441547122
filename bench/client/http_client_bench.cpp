// The client's request frame against an in-process TLS server on loopback
// (an RSA-2048 identity, like the host's): a GET on a pooled session, which
// resumes its TLS session, beside one on a fresh pool, which pays the full
// handshake; the body preview of a 64 KiB failed answer (JSON whole and cut
// short, text); and the redaction of texts built against each of its rules.
// Each benchmark reports the median of its iterations as p50_us.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <thread>

#include "bench_support.h"
#include "client/diagnostics_redaction.h"
#include "client/http_service_client.h"

namespace tessaran {
namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> answerOK(bench::TLSStream& stream, std::string) {
  static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";
  co_await asio::async_write(stream, asio::buffer(answer), asio::experimental::as_tuple(asio::use_awaitable));
  co_await stream.async_shutdown(asio::experimental::as_tuple(asio::use_awaitable));
}

using bench::runSync;

void reportMedian(benchmark::State& state, std::vector<double>& microseconds) {
  if (microseconds.empty()) return;
  std::sort(microseconds.begin(), microseconds.end());
  state.counters["p50_us"] = microseconds[microseconds.size() / 2];
}

bench::LoopbackTLSServer& server() {
  static bench::LoopbackTLSServer instance(answerOK);
  return instance;
}

void sendGets(benchmark::State& state, bool pooled) {
  asio::io_context context;
  const HostEndpoint endpoint{"127.0.0.1", server().port(), HostEndpoint::Scheme::https};
  const HostEndpointCandidate candidate{.endpoint = endpoint, .fingerprint = server().fingerprint(), .key = "bench"};
  const HTTPRequestDescription description{.method = "GET", .path = "/v1/host", .credentials = {.deviceToken = "token"}};
  HTTPTransport transport{.pool = HTTPSessionPool::create(context.get_executor()), .sleep = steadySleep()};
  runSync(context, HTTPServiceClient::send(candidate, description, transport));  // the first handshake
  std::vector<double> microseconds;
  for (auto _ : state) {
    if (!pooled) {
      // A new session (its context and trust store made before the clock
      // starts): the request pays a full handshake, nothing more.
      transport.pool = HTTPSessionPool::create(context.get_executor());
      runSync(context, transport.pool->session(true, server().fingerprint(), true));
    }
    const auto start = Clock::now();
    benchmark::DoNotOptimize(runSync(context, HTTPServiceClient::send(candidate, description, transport)));
    microseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportMedian(state, microseconds);
}

void BM_SendPooledResumed(benchmark::State& state) { sendGets(state, true); }
BENCHMARK(BM_SendPooledResumed)->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_SendFreshHandshake(benchmark::State& state) { sendGets(state, false); }
BENCHMARK(BM_SendFreshHandshake)->Unit(benchmark::kMicrosecond)->Iterations(500);

// Times `work` once per iteration, reports the median as p50_us and returns it.
template <class Work>
double medianMicroseconds(benchmark::State& state, Work work) {
  std::vector<double> microseconds;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(work());
    microseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportMedian(state, microseconds);
  return microseconds.empty() ? 0 : microseconds[microseconds.size() / 2];
}

void previews(benchmark::State& state, const std::vector<std::uint8_t>& body) {
  medianMicroseconds(state, [&] { return responseBodyPreview(body); });
}

// A JSON list of simulator records, a token in each, of at least `size` bytes.
std::string simulatorList(std::size_t size) {
  std::string json = "[";
  for (int i = 0; json.size() < size; ++i) {
    if (i > 0) json += ',';
    json += R"({"id":)";
    json += std::to_string(i);
    json += R"(,"name":"simulator","token":"abc"})";
  }
  return json;
}

void BM_ResponseBodyPreviewJSON64KiB(benchmark::State& state) {
  const std::string json = simulatorList(65536 - 80) + "]";
  previews(state, std::vector<std::uint8_t>(json.begin(), json.end()));
}
BENCHMARK(BM_ResponseBodyPreviewJSON64KiB)->Unit(benchmark::kMicrosecond);

// An error page of log-like lines, a credential every eighth line.
void BM_ResponseBodyPreviewText64KiB(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < 65536 - 80; ++i) {
    text += "2026-12-13T01:00:00Z request " + std::to_string(i) + " failed: upstream closed the connection";
    text += i % 8 == 0 ? " token=abc123\n" : "\n";
  }
  previews(state, std::vector<std::uint8_t>(text.begin(), text.end()));
}
BENCHMARK(BM_ResponseBodyPreviewText64KiB)->Unit(benchmark::kMicrosecond);

// The worst case: three credentials on every line.
void BM_ResponseBodyPreviewDenseSecrets64KiB(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < 65536 - 64; ++i) text += "line " + std::to_string(i) + " token=abc password: x \"k\": 1\n";
  previews(state, std::vector<std::uint8_t>(text.begin(), text.end()));
}
BENCHMARK(BM_ResponseBodyPreviewDenseSecrets64KiB)->Unit(benchmark::kMicrosecond);

// The JSON body cut short, as a socket's refusal keeps it: no longer
// parses, so the tokenizer reads it as it goes.
void BM_ResponseBodyPreviewJSONCut64KiB(benchmark::State& state) {
  std::string json = simulatorList(65536);
  json.resize(65536);
  previews(state, std::vector<std::uint8_t>(json.begin(), json.end()));
}
BENCHMARK(BM_ResponseBodyPreviewJSONCut64KiB)->Unit(benchmark::kMicrosecond);

// Texts built to make each rule look back or ahead as far as it may, at 64
// KiB and 1 MiB: the time per byte stays the same when the work is linear.
// Each is a unit repeated to the size, between a prefix and a suffix.
struct AdversarialShape {
  const char* label;
  std::string unit;
  std::string prefix;
  std::string suffix;
};

const std::vector<AdversarialShape>& adversarialShapes() {
  static const std::vector<AdversarialShape> shapes{
      {"open quotes", "\"a", "", ""},                       // quotes that never close a name
      {"escaped quotes", "\\\"", "", ""},                  // escaped quotes
      {"open objects", "{\"", "", ""},                      // objects that never become JSON
      {"long names", std::string(127, 'a') + "=", "", ""},  // the longest names, none sensitive
      {"scheme words", "Bearer ", "", ""},                 // scheme words without a credential
      {"opening JSON", "{\"a\":[", "", ""},                 // JSON that only opens, deeper and deeper
      {"empty values", "token=", "", ""},                  // sensitive names without values
      {"one long link", "https://h/p?a=1&", "", ""},       // one long link
      {"escaped-quote values", "token=\\\"", "", ""},      // values in escaped quotes, each closed by the next
      {"cut stringified array", "\"{\\\"token\\\":\\\"a\\\"}\",", "[", ""},  // strings of JSON in an array
      {"open cookie quotes", "Cookie: a=\"\n", "", ""},      // cookie values whose quote never closes
      {"escaped link", "\\/a", "https:\\/\\/h", ""},          // one JSON-escaped link, "\/" throughout
      {"one dotted name", "a.", "", "secret=x"},           // one name as long as the text
      {"one bracket name", "a[", "", "]=x"},               // one form name of brackets
      {"opening arrays", "[", "", ""},                     // arrays that only open
      {"token counts", "token 1 ", "", ""},                // a scheme word before a count
      {"one digest list", "Digest a=\"x\", ", "", ""},      // one Digest credential as long as the text
      {"prose values", "password: must be ", "", ""},      // a header's value that more words follow
  };
  return shapes;
}

std::string adversarial(const AdversarialShape& shape, std::size_t size) {
  std::string text = shape.prefix;
  while (text.size() + shape.suffix.size() < size) text += shape.unit;
  return text + shape.suffix;
}

void BM_RedactedFreeTextAdversarial(benchmark::State& state) {
  const auto& shape = adversarialShapes()[static_cast<std::size_t>(state.range(0))];
  const std::string text = adversarial(shape, static_cast<std::size_t>(state.range(1)));
  state.SetLabel(shape.label);
  const double median = medianMicroseconds(state, [&] { return redactedFreeText(text); });
  state.counters["ns_per_byte"] = 1000.0 * median / static_cast<double>(text.size());
}
BENCHMARK(BM_RedactedFreeTextAdversarial)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 17, 1), {65536, 1 << 20}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessaran
