#include "platform/secrets/secret_store.h"

namespace tessaran::secrets {

SecretStoreError::SecretStoreError(Kind kind, std::int32_t status, std::string detail)
    : kind_(kind), status_(status), detail_(std::move(detail)) {}

}  // namespace tessaran::secrets
