// Where the agent's diagnostic lines go: standard error, which under systemd is the journal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaquill::platform {

// True when standard error is the stream that `journal_stream` ($JOURNAL_STREAM, "device:inode"
// in decimal) names: systemd connected it to the journal, which reads a "<N>" line prefix as the
// line's priority. False without the variable, or when standard error has been redirected since.
bool stderr_is_journal(const std::optional<std::string>& journal_stream);

// Writes `line` to standard error in one write, so lines written by different threads never mix.
// A failure is ignored: there is nowhere else to report it.
void write_stderr(std::string_view line);

}  // namespace lumaquill::platform
