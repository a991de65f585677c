// The device key: one RSA-2048 key pair per installation. Its public half is handed to the
// integrators, who may encrypt a job's body for this device; the private half is kept as
// protected PKCS#8 DER in the credential "Key.Lumaquill" (user "Key") and read back for every
// decryption, never cached.
//
// Every operation blocks (credential store, key generation, RSA): call from the blocking pool.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "store/credential_store.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

// The key lock: one process-wide mutex held across the whole read-or-create of the device key
// and of the host identifier, so two simultaneous first calls make one key, and a rotation
// never interleaves with a creation. Decryption does not take it.
std::mutex& key_lock();

// The public key text: Base64 of the SubjectPublicKeyInfo DER on one line (392 characters).
// Creates and stores a key pair first when none is stored; a stored key that cannot be read
// is reported, never replaced. Takes the key lock.
quireline::Result<std::string> get_public_key(const SecretStores& stores);

// Replaces the stored key pair with a new one and returns its public key text. On failure the
// previous key stays. Takes the key lock.
quireline::Result<std::string> rotate_device_key(const SecretStores& stores);

// The plain job text of an encrypted job body (the envelope): Base64 of the RSA-OAEP
// (SHA-256, MGF1-SHA-256) encrypted AES-256 key (256 bytes), the 12-byte GCM nonce, the
// ciphertext and the 16-byte tag. Reads whichever key is stored at the time.
quireline::Result<std::string> decrypt_job_data(const SecretStores& stores, std::string_view envelope);

}  // namespace lumaquill
