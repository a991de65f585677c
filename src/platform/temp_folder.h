// The agent's own folder for temporary files. A job's files are deleted when the job ends, but
// a run that ends without its destructors (a kill, a crash, the shutdown's _Exit) leaves them
// behind, up to a few hundred megabytes per job: kept apart from everyone else's, they are
// found and deleted by the next run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "quireline_ext/utils/result.h"

namespace lumaquill::platform {

// The folder, held while this object lives. Every agent of the user holds it while it runs
// (one per session, and sessions may share the folder), so none deletes the files of the jobs
// another one prints; the system lets go of the hold however the process ends.
class TempFolder {
 public:
  virtual ~TempFolder() = default;
  TempFolder() = default;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  virtual const std::filesystem::path& path() const = 0;
  // How many temporary files of earlier runs were deleted when the folder was taken (none when
  // another agent held it then); an error when some could not be deleted.
  virtual const quireline::Result<std::size_t>& swept() const = 0;
};

// Takes the folder, created with owner-only access when missing: "lumaquill-<uid>" in the
// temporary directory on Linux (shared by every user, so the folder is refused unless it is a
// folder, not a link, of this user with mode 0700), "Lumaquill" in the user's own temporary
// folder on Windows. When no other agent of the user holds it, first deletes the temporary
// files (names starting ".tmp") left there; anything else there stays (on Linux without
// $XDG_RUNTIME_DIR the folder also holds the instance lock and its socket). The error says why
// the folder cannot be used.
quireline::Result<std::unique_ptr<TempFolder>> take_temp_folder();

}  // namespace lumaquill::platform
