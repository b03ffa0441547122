// Arbitrary bytes as the body of POST /v1/pair: the record decoder, then the
// pairing-code check the route makes before the store sees the code.
#include "json_record.h"
#include "models/pairing_input_security.h"
#include "models/pairing_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaran;
  auto request = fuzz::decodeAndRoundTrip<PairRequest>(fuzz::textOf(data, size));
  if (request) (void)PairingInputSecurity::sanitizePairingCode(request->pairingCode);
  return 0;
}
