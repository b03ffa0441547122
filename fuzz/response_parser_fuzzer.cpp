// Arbitrary bytes as a server's response, through the client's parser: fed
// whole and then split at a point the input chooses, with and without the
// end of the stream. Besides the sanitizers' checks: both feedings agree,
// a 2xx body keeps within its limit, another body within what is kept, and
// a refusal is always the parser's own error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "check.h"
#include "net/http_client_response.h"

namespace {

using namespace tessaran;
using fuzz::check;

struct Outcome {
  std::optional<HTTPClientResponse> response;
  std::optional<HTTPResponseError::Case> error;
};

Outcome run(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second, bool ends, bool head) {
  HTTPResponseParser parser({.headRequest = head});
  Outcome outcome;
  try {
    if (!parser.feed(first)) parser.feed(second);
    if (ends) parser.finish();
    if (parser.complete()) outcome.response = parser.take();
  } catch (const HTTPResponseError& error) {
    outcome.error = error.errorCase();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool ends = data[0] & 1;
  const bool head = data[0] & 2;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const std::size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);

  const Outcome whole = run(input, {}, ends, head);
  const Outcome pieces = run(input.first(split), input.subspan(split), ends, head);
  check(whole.error == pieces.error);
  check(whole.response.has_value() == pieces.response.has_value());
  if (whole.response) {
    const auto& response = *whole.response;
    check(response.status >= 200 && response.status <= 599);
    check(response.body == pieces.response->body);
    if (response.status <= 299) {
      check(response.body.size() <= HTTPResponseLimits::maxSuccessBody);
    } else {
      check(response.body.size() <= HTTPResponseLimits::maxKeptErrorBody);
    }
    if (head) check(response.body.empty());
  }
  return 0;
}
