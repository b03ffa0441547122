/*
 * Builds the stores' error from its case, status and message text.
 */
#include "platform/secrets/secret_store.h"

namespace tessaran::secrets {

SecretStoreError::SecretStoreError(Case errorCase, std::int32_t status, std::string detail)
    : case_(errorCase), status_(status), detail_(std::move(detail)) {}

}  // namespace tessaran::secrets
