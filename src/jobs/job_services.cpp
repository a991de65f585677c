#include "jobs/job_services.h"

#include "store/device_key.h"
#include "app/host_identity.h"

namespace lumaquill {

void use_secret_stores(JobServices& services, const SecretStores& secrets) {
  services.decrypt_job_data = [secrets](std::string_view body) { return decrypt_job_data(secrets, body); };
  services.load_credentials = [secrets] { return list_entries_by_printer(secrets); };
  services.ensure_host_keys = [secrets]() -> quireline::Status {
    auto keys = get_host_keys(secrets);
    if (!keys) return quireline::Err(keys.error());
    return {};
  };
}

}  // namespace lumaquill
