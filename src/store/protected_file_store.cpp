/*
 * Keeps named files sealed on disk: load reads and unseals, save seals and replaces. Errors from
 * the sealing step gain the file's path as a prefix.
 */
#include "store/protected_file_store.h"

#include "platform/atomic_file.h"

namespace lumaquill {

ProtectedFileStore::ProtectedFileStore(std::filesystem::path directory, std::shared_ptr<ProtectedStorage> storage)
    : directory_(std::move(directory)), storage_(std::move(storage)) {}

quireline::Result<std::optional<Bytes>> ProtectedFileStore::load(const std::string& name) const {
  const std::filesystem::path path = path_of(name);
  auto sealed = atomic_file::read_if_exists(path);
  // This tests whether the read worked; the next check tells a missing file from an existing one.
  if (!sealed) return quireline::Err(sealed.error());
  if (!sealed->has_value()) return std::optional<Bytes>();
  auto plain = storage_->unprotect(**sealed);
  if (!plain) return plain.prefixed("decrypt " + path.string() + ": ");
  return std::optional<Bytes>(std::move(*plain));
}

quireline::Status ProtectedFileStore::save(const std::string& name, std::span<const std::uint8_t> plain) const {
  const std::filesystem::path path = path_of(name);
  // Sealing happens before the disk is touched, so its failure leaves the old file in place.
  auto sealed = storage_->protect(plain);
  if (!sealed) return sealed.prefixed("encrypt " + path.string() + ": ");
  return atomic_file::replace(path, *sealed);
}

}  // namespace lumaquill
