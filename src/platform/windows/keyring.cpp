// Windows keeps the agent's secrets in the Credential Manager and DPAPI (system_secrets.cpp);
// there is no Secret Service to connect to.
#include "platform/keyring.h"

namespace lumaquill {

quireline::Result<std::shared_ptr<Keyring>> connect_keyring(std::chrono::milliseconds, std::chrono::milliseconds) {
  return quireline::Err("Windows has no Secret Service: secrets are kept in the Credential Manager");
}

}  // namespace lumaquill
