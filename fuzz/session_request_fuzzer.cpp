// Arbitrary bytes as the body of a session request: both records the session
// routes decode (create and update) see every input.
#include "json_record.h"
#include "models/session_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaran;
  const auto value = fuzz::parsed(fuzz::textOf(data, size));
  if (!value) return 0;
  (void)fuzz::decodeAndRoundTrip<SessionCreateRequest>(*value);
  (void)fuzz::decodeAndRoundTrip<SessionUpdateRequest>(*value);
  return 0;
}
