// The JSON text inside `history.db`: one compact object whose members are the records under
// their ids, each record with all 22 keys in declared order, followed by the outcome members
// that are present (outcome with outcomeReasons, outcomeAt, cupsJobId, pagesPrinted).
//
// A dedicated reader and writer instead of a JSON document tree: building a tree for ten
// thousand records costs more than all the file work together.
#pragma once

#include <string>
#include <string_view>

#include "store/history.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

// Compact JSON; `copies` an integer when it holds one (2; files of earlier versions say 2.0,
// which reads the same), `createdAt` a plain integer, absent values null. Text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes,
// so the file always reads back.
std::string write_history_json(const HistoryEntries& entries);

// Gives every text of `record` the form it reads back in from the file: bytes that start no
// valid UTF-8 sequence become U+FFFD, as the writer writes them.
void to_stored_text(HistoryRecord& record);

// Appends `text` to `out` as a JSON string, escaped as the file writes it.
void append_json_string(std::string& out, std::string_view text);

// Appends one record's JSON object to `out`.
void append_record_json(std::string& out, const HistoryRecord& record);

// Appends one member of the file's object to `out`: the key as a JSON string, a colon, the
// record's object. The file is '{', its members separated by commas, '}'.
void append_member_json(std::string& out, std::string_view key, const HistoryRecord& record);

// Reads the text written above (RFC 8259 JSON, any member order, unknown keys ignored). Every
// record needs `id`; other keys may be missing. A known key twice in one record, a value of
// the wrong type, or a syntax error fails with a message that names the problem and its line
// and column, e.g. "duplicate field `url` at line 1 column 212". When a record id occurs
// twice, the later record wins.
quireline::Result<HistoryEntries> parse_history_json(std::string_view text);

}  // namespace lumaquill
