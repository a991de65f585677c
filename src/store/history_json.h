// The JSON text inside `history.db`: one compact object whose members are the records under
// their ids, each record with all 22 keys in declared order.
//
// A dedicated reader and writer instead of a JSON document tree: the file is read and written
// whole at every operation, and building a tree for ten thousand records costs more than all
// the file work together.
#pragma once

#include <string>
#include <string_view>

#include "store/history.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

// Compact JSON; `copies` in floating-point form (2.0), `createdAt` a plain integer, absent
// values null. Text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes,
// so the file always reads back.
std::string write_history_json(const HistoryEntries& entries);

// Appends one record's JSON object to `out`.
void append_record_json(std::string& out, const HistoryRecord& record);

// Reads the text written above (RFC 8259 JSON, any member order, unknown keys ignored). Every
// record needs `id`; other keys may be missing. A known key twice in one record, a value of
// the wrong type, or a syntax error fails with a message that names the problem and its line
// and column, e.g. "duplicate field `url` at line 1 column 212". When a record id occurs
// twice, the later record wins.
quireline::Result<HistoryEntries> parse_history_json(std::string_view text);

}  // namespace lumaquill
