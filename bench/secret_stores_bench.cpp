// The secret stores' costs: sealing and opening (the history file's cipher share), credential
// reads and writes (fsync or D-Bus), and one job decryption. File backend when run directly;
// run it under tests/harness/with_keyring.sh to measure the Secret Service backend.
#include <benchmark/benchmark.h>

#include "store/credential_store.h"
#include "store/device_key.h"
#include "harness/envelope.h"
#include "harness/secret_backends.h"
#include "harness/temp_dir.h"

namespace lumaquill {
namespace {

// Member order matters: the directory is made before the backend that is given its path, and since
// members are destroyed in reverse, the stores go before the directory does.
struct Fixture {
  test::TempDir dir;
  SecretStores stores = open_secret_stores(test::fresh_test_backend(dir.path()));
};

Fixture& fixture() {
  // Built on the first call and shared by each benchmark here, so what one writes stays in the
  // stores for those that run later.
  static Fixture instance;
  return instance;
}

void BM_Protect(benchmark::State& state) {
  Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5A);
  auto& stores = fixture().stores;
  // A trial call outside the timed loop; if it fails, the skip makes the loop below run zero
  // times.
  if (!stores.protection->protect(plain).ok()) state.SkipWithError("protect failed");
  for (auto _ : state) benchmark::DoNotOptimize(stores.protection->protect(plain));
  // The cast comes before the multiplication to keep it in signed 64 bits: 1024 iterations of 8
  // MiB are already 8 GiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// From 1 KiB to 8 MiB: small inputs show the fixed cost of a call, large ones the cost per byte.
BENCHMARK(BM_Protect)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);

void BM_Unprotect(benchmark::State& state) {
  Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5A);
  auto& stores = fixture().stores;
  auto sealed = stores.protection->protect(plain);
  if (!sealed.ok()) {
    state.SkipWithError("protect failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(stores.protection->unprotect(*sealed));
  // Counts plaintext bytes, not the sealed length, so the rate compares directly with BM_Protect.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Unprotect)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);

void BM_CredentialWrite(benchmark::State& state) {
  Bytes blob(512, 0x42);
  auto& stores = fixture().stores;
  // The name is the same on each pass, so after the first one the write meets an existing entry.
  for (auto _ : state) benchmark::DoNotOptimize(stores.credentials->write("Creds.Lumaquill.bench", "Creds", blob));
}
BENCHMARK(BM_CredentialWrite)->Unit(benchmark::kMicrosecond);

// Writes its own entry before timing, so it can run alone under a benchmark filter.
void BM_CredentialRead(benchmark::State& state) {
  auto& stores = fixture().stores;
  (void)stores.credentials->write("Creds.Lumaquill.bench", "Creds", Bytes(512, 0x42));
  for (auto _ : state) benchmark::DoNotOptimize(stores.credentials->read("Creds.Lumaquill.bench"));
}
BENCHMARK(BM_CredentialRead)->Unit(benchmark::kMicrosecond);

// Credential read, unsealing and decoding the private key, RSA-OAEP, AES-GCM, UTF-8 check.
void BM_DecryptJobData(benchmark::State& state) {
  auto& stores = fixture().stores;
  auto key = get_public_key(stores);
  if (!key.ok()) {
    state.SkipWithError("no device key");
    return;
  }
  test::EnvelopeParts parts;
  // A run of ASCII letters is valid UTF-8, which the decryption requires of its result.
  parts.plaintext = std::string(static_cast<std::size_t>(state.range(0)), 'j');
  // Sealed once, to the key held in these same stores, so the loop times decryption alone.
  std::string envelope = test::encode_base64(test::seal_envelope(*key, parts));
  for (auto _ : state) {
    auto plain = decrypt_job_data(stores, envelope);
    if (!plain.ok()) state.SkipWithError(plain.error().c_str());
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_DecryptJobData)->Arg(1 << 10)->Arg(786148)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lumaquill
