// The job history: one HistoryRecord per job that reached the agent, held in memory and kept
// durably in `history.db` in the data directory as one sealed JSON document, replaced whole at
// every change.
//
// Records stay at least 72 hours; after that the next change removes those that are finished
// (final print status, no callback owed). Unfinished ones are never removed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quireline_kit/async/blocking_pool.h"
#include "store/protected_storage.h"
#include "store/protected_file_store.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

// One job. The JSON keys (lower camel case) and their order are in history_json.cpp; the file,
// the management API and the page all see this order.
struct HistoryRecord {
  std::string id;                            // 32 lowercase hex digits; also the record's key in the file
  std::optional<std::string> key_id;         // printer ID the job addressed
  bool encrypted = false;                    // the body was decrypted with the device key
  std::optional<std::string> platform;       // label of the printer ID
  std::optional<std::string> ip;             // source address the relay reported
  std::optional<std::string> printer_name;
  std::optional<std::string> url;
  std::optional<double> copies;              // written as an integer when it is one (2, not 2.0)
  std::optional<std::string> page_size;
  std::optional<std::string> duplex;
  std::optional<std::string> color;
  std::optional<std::string> orientation;
  std::optional<std::string> resolution;
  std::optional<std::string> external_id;    // the sending platform's id of the job
  std::optional<std::string> callback_url;
  bool resumable = false;                    // accepted for printing, so start-up may take it up again
  std::optional<std::string> print_result;   // "queued", "printing", "success", "failed"
  std::optional<std::string> error_code;
  std::optional<std::string> print_error;
  std::optional<std::string> callback_result;  // "success" or "failed" once attempted
  std::optional<std::string> callback_error;
  std::uint64_t created_at = 0;              // milliseconds since the Unix epoch
  // What became of the job at the printer, once the spooler had it. All absent for a job that
  // never reached the spooler and in records written before the agent followed jobs; written
  // after createdAt only when present, so readers that do not know them skip them.
  std::optional<std::string> outcome;        // "pending", "printed", "aborted", "canceled", "expired"
  std::vector<std::string> outcome_reasons;  // IPP keywords; written with outcome
  std::optional<std::uint64_t> outcome_at;   // when the job ended, milliseconds since the Unix epoch
  std::optional<std::int64_t> cups_job_id;   // the spooler's job id
  std::optional<std::uint64_t> pages_printed;  // job-impressions-completed, when the printer reported it
  // The server that keeps the job, when not the spooler the agent reaches by default (a queue the
  // spooler lists for another server): "host:port".
  std::optional<std::string> cups_server;

  bool operator==(const HistoryRecord&) const = default;
};

// Finished records younger than this are kept.
inline constexpr std::uint64_t kHistoryRetentionMs = 72ull * 60 * 60 * 1000;

// The outcomes of a job at the printer. Every one but "pending" is final.
namespace job_outcome {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kPrinted = "printed";
inline constexpr std::string_view kAborted = "aborted";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kExpired = "expired";  // followed for the whole limit without an end
}  // namespace job_outcome

// What a follow round learnt about one record's job; applied by History::set_outcomes.
struct OutcomeUpdate {
  std::string id;
  std::string outcome;
  std::vector<std::string> reasons;
  std::optional<std::uint64_t> outcome_at;
  std::optional<std::int64_t> cups_job_id;  // kept as it is when absent
  std::optional<std::uint64_t> pages_printed;  // kept as it is when absent
  std::optional<std::string> cups_server;      // kept as it is when absent
};

// "success" and "failed" are final; a final status is never replaced by a non-final one.
bool is_final_print_status(const std::optional<std::string>& print_result);

// Final print status, non-empty externalId and callbackUrl, and no callback result yet.
bool is_callback_pending(const HistoryRecord& record);

// Must not be removed by pruning or clearing: not yet final, or a callback is still owed.
bool is_retained(const HistoryRecord& record);

// The decoded file: each record under its key (its id), in the file's member order.
using HistoryEntries = std::vector<std::pair<std::string, HistoryRecord>>;

// Removes the records created before now - 72 h that are not retained; a record at exactly
// the cutoff stays. Returns the number removed.
std::size_t prune_expired(HistoryEntries& entries, std::uint64_t now_ms);

// The job counters the page shows.
struct Summary {
  std::uint32_t print_queued = 0;
  std::uint32_t print_printing = 0;
  std::uint32_t print_success = 0;
  std::uint32_t print_failed = 0;
  std::uint32_t callback_pending = 0;
  std::uint32_t callback_success = 0;
  std::uint32_t callback_failed = 0;

  bool operator==(const Summary&) const = default;
};

Summary summarize(const std::vector<HistoryRecord>& records);

// {"printQueued":…,"printPrinting":…,"printSuccess":…,"printFailed":…,"callbackPending":…,
//  "callbackSuccess":…,"callbackFailed":…}
nlohmann::ordered_json to_json(const Summary& summary);

// The record with all 22 keys in declared order, absent values as null, then the outcome
// members that are present.
nlohmann::ordered_json to_json(const HistoryRecord& record);

// Adds the outcome members of `record` that are present to the JSON object `out` (either JSON
// flavour): outcome with outcomeReasons, outcomeAt, cupsJobId, pagesPrinted, cupsServer.
template <typename Json>
void add_outcome_members(Json& out, const HistoryRecord& record) {
  if (record.outcome) {
    out["outcome"] = *record.outcome;
    out["outcomeReasons"] = record.outcome_reasons;
  }
  if (record.outcome_at) out["outcomeAt"] = *record.outcome_at;
  if (record.cups_job_id) out["cupsJobId"] = *record.cups_job_id;
  if (record.pages_printed) out["pagesPrinted"] = *record.pages_printed;
  if (record.cups_server) out["cupsServer"] = *record.cups_server;
}

// The page's list request.
struct HistoryQuery {
  std::optional<std::string> q;                // case-insensitive substring of the searched fields
  std::optional<std::string> print_result;     // exact printResult
  std::optional<std::string> callback_result;  // exact callbackResult; "none" = callback pending
  std::optional<std::string> outcome;          // exact outcome; records without one never match
  std::optional<std::uint64_t> limit;          // capped at 200; 20 when absent
  std::optional<std::uint64_t> offset;         // 0 when absent
};

struct HistoryPage {
  std::vector<HistoryRecord> items;  // newest first
  std::uint64_t total = 0;           // records that passed the filters, before paging
};

inline constexpr std::uint64_t kDefaultPageLimit = 20;
inline constexpr std::uint64_t kMaxPageLimit = 200;

// Filters and pages `newest_first` (records in list_records order) by `query`; copies only
// the records of the page.
HistoryPage select_page(const std::vector<const HistoryRecord*>& newest_first, const HistoryQuery& query);
HistoryPage select_page(const std::vector<HistoryRecord>& newest_first, const HistoryQuery& query);

// A change that is in memory and on its way to the file. Changes made while a write is in
// flight share the next write; waiting on the ticket gives that write's outcome.
class HistoryWrite;
using WriteTicket = std::shared_ptr<HistoryWrite>;

// The history operations. The records live in memory, read from the file once (the agent is the
// only writer of its data folder), and every read is served from there. Every change is made in
// memory and then written whole to the file, sealed, through a temporary file, flushed and
// renamed; changes that arrive while a write is in flight go together into the next one. An
// operation that leaves every record as it was (pruning included) writes nothing. An
// operation that reports success is on disk. A write that fails reloads the memory from the
// file, so both agree again, and every change it carried reports the failure.
//
// Share one instance per process; instances on the same file and storage share their records.
class History {
 public:
  static constexpr char kFileName[] = "history.db";

  using Clock = std::function<std::uint64_t()>;

  // `data_directory` is normally config.h's data_directory(); `clock` gives "now" for the
  // 72-hour pruning (milliseconds since the Unix epoch).
  History(std::filesystem::path data_directory, std::shared_ptr<ProtectedStorage> storage,
          quireline::BlockingPool& pool, Clock clock = nullptr);
  ~History();

  // Puts `record` under its id (replacing a record with the same id whole), prunes, saves.
  boost::asio::awaitable<quireline::Status> insert_record(HistoryRecord record);

  // insert_record's change made in memory only: every read sees the record when this returns.
  // The ticket tells when it is on disk. Fails as insert_record does when the file cannot be
  // read.
  boost::asio::awaitable<quireline::Result<WriteTicket>> stage_insert(HistoryRecord record);

  // The outcome of the write that carries the change of `ticket`.
  boost::asio::awaitable<quireline::Status> written(WriteTicket ticket);

  // Sets printResult and replaces errorCode and printError, unless that would replace a final
  // status with a non-final one. Prunes also when the id is unknown or the update was skipped,
  // and succeeds then.
  boost::asio::awaitable<quireline::Status> set_print_result(std::string id, std::string status,
                                                             std::optional<std::string> error_code,
                                                             std::optional<std::string> error_message);

  // Applies each update to its record (unknown ids are skipped), in one change and so one
  // write. An outcome already final is never replaced. Returns the ids whose record changed.
  boost::asio::awaitable<quireline::Result<std::vector<std::string>>> set_outcomes(std::vector<OutcomeUpdate> updates);

  // Sets callbackResult and callbackError. Prunes also when the id is unknown, and succeeds then.
  boost::asio::awaitable<quireline::Status> set_callback_result(std::string id, std::string status,
                                                                std::optional<std::string> error);

  // All records but those past 72 hours that a change would prune (memory keeps them until
  // then), createdAt descending, ties in order of arrival. An unreadable history gives none.
  boost::asio::awaitable<std::vector<HistoryRecord>> list_records();

  // Like list_records, but an unreadable history is an error ("read …", "decrypt …", "parse …").
  boost::asio::awaitable<quireline::Result<std::vector<HistoryRecord>>> load_records();

  // The record stored under `id`, not pruned; nothing when absent or the history is unreadable.
  boost::asio::awaitable<std::optional<HistoryRecord>> get_record(std::string id);

  // Like get_record, but an unreadable history is an error.
  boost::asio::awaitable<quireline::Result<std::optional<HistoryRecord>>> load_record(std::string id);

  // Removes every record that is not retained, whatever its age; returns how many.
  boost::asio::awaitable<quireline::Result<std::size_t>> clear_finished();

  boost::asio::awaitable<HistoryPage> query_records(HistoryQuery query);

  // Kept up to date by every change, so asking costs nothing.
  boost::asio::awaitable<Summary> compute_summary();

  std::filesystem::path file_path() const { return store_.path_of(kFileName); }

  // The records held in memory (pruned or not), for measurements.
  std::size_t records_held();

  struct Memory;  // the records of one file, shared by the instances on it

 private:
  using Change = std::function<void(Memory&)>;
  // Reads the file into memory unless it is there already; the load error otherwise.
  boost::asio::awaitable<quireline::Status> loaded();
  // Loads when needed, then makes `change` in memory and queues the write carrying it.
  boost::asio::awaitable<quireline::Result<WriteTicket>> stage(Change change);
  boost::asio::awaitable<quireline::Status> modify(Change change);

  const ProtectedFileStore store_;
  quireline::BlockingPool& pool_;
  const Clock clock_;
  const std::shared_ptr<Memory> memory_;
};

}  // namespace lumaquill
