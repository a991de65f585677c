/*
 * Converts history records between memory and compact JSON text, and into nlohmann objects. A
 * field enum, a name table and text_member drive both directions, so writing, reading and the
 * object form share one set of keys. The writer appends to a string the caller owns and replaces
 * bytes that are not valid UTF-8. The parser walks the text once with a single cursor, stops at
 * the first problem and reports it with its line and column. Both sides judge UTF-8 by the same
 * function, which is why written text passes the parser's check.
 */
#include "store/history_json.h"

#include "quireline_ext/utils/utf8.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>

namespace lumaquill {

namespace {

// The record's keys in the order they are written.
enum Field : int {
  // The numbers do three jobs: they index kFieldNames, give the writing order and select a bit in
  // parse_record's `seen`. kId must stay 0, because append_key and the missing-id test depend on
  // it.
  kId, kKeyId, kEncrypted, kPlatform, kIp, kPrinterName, kUrl, kCopies, kPageSize, kDuplex,
  kColor, kOrientation, kResolution, kExternalId, kCallbackUrl, kResumable, kPrintResult,
  kErrorCode, kPrintError, kCallbackResult, kCallbackError, kCreatedAt,
  // The outcome at the printer: optional, written only when present.
  kOutcome, kOutcomeReasons, kOutcomeAt, kCupsJobId, kPagesPrinted, kCupsServer, kFieldCount
};
// The fields every record is written with.
constexpr int kCoreFieldCount = kOutcome;

// Entries line up with Field by position. One name too many does not compile, but one too few does
// and leaves an empty name at the end, so change both lists together.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "id", "keyId", "encrypted", "platform", "ip", "printerName", "url", "copies", "pageSize", "duplex",
    "color", "orientation", "resolution", "externalId", "callbackUrl", "resumable", "printResult",
    "errorCode", "printError", "callbackResult", "callbackError", "createdAt",
    "outcome", "outcomeReasons", "outcomeAt", "cupsJobId", "pagesPrinted", "cupsServer"};

// The optional text member behind a text field, or null for the fields of other types.
template <class Record>
auto text_member(Record& r, int field) -> decltype(&r.key_id) {
  // Record is deduced as const or non-const, so the writers get read-only pointers and the parser
  // gets writable ones from the same switch.
  switch (field) {
    case kKeyId: return &r.key_id;
    case kPlatform: return &r.platform;
    case kIp: return &r.ip;
    case kPrinterName: return &r.printer_name;
    case kUrl: return &r.url;
    case kPageSize: return &r.page_size;
    case kDuplex: return &r.duplex;
    case kColor: return &r.color;
    case kOrientation: return &r.orientation;
    case kResolution: return &r.resolution;
    case kExternalId: return &r.external_id;
    case kCallbackUrl: return &r.callback_url;
    case kPrintResult: return &r.print_result;
    case kErrorCode: return &r.error_code;
    case kPrintError: return &r.print_error;
    case kCallbackResult: return &r.callback_result;
    case kCallbackError: return &r.callback_error;
    case kOutcome: return &r.outcome;
    case kCupsServer: return &r.cups_server;
    // to_stored_text relies on the null to pass over other types. The remaining callers
    // dereference without a test, so a new field that is not optional text needs its own case in
    // them first.
    default: return nullptr;
  }
}

// ---- writing ----

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0 when there is none.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  // Picks from the lead byte how many bytes must follow and how far the second may range. For E2
  // 82 AC, `need` is 2, both followers fit and the result is 3.
  const unsigned char lead = p[0];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 fall through to 0 because they could only start overlong forms. The narrowed bounds
  // for E0 and F0 exclude overlong forms too, and the one for F4 excludes values above U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) need = 1;
  else if (lead == 0xE0) { need = 2; lo = 0xA0; }
  else if (lead >= 0xE1 && lead <= 0xEC) need = 2;
  else if (lead == 0xED) { need = 2; hi = 0x9F; }  // no surrogates
  else if (lead >= 0xEE && lead <= 0xEF) need = 2;
  else if (lead == 0xF0) { need = 3; lo = 0x90; }
  else if (lead >= 0xF1 && lead <= 0xF3) need = 3;
  else if (lead == 0xF4) { need = 3; hi = 0x8F; }
  else return 0;
  // The sequence takes need + 1 bytes, so exactly `need` left is one too few. This test must
  // precede the reads of p[1] and beyond.
  if (static_cast<std::size_t>(end - p) <= need) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k <= need; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return need + 1;
}

void append_string(std::string& out, std::string_view text) {
  // Bytes that need no change are gathered into a run and copied in one go; only an escape or a
  // bad byte interrupts it. For a"b the run a is flushed, the escaped quote is appended, and a new
  // run starts at b.
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;  // start of bytes still to copy as they are
  auto flush = [&](const unsigned char* upto) { out.append(reinterpret_cast<const char*>(run), upto - run); };
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) { ++p; continue; }
    if (c >= 0x80) {
      if (std::size_t n = utf8_sequence_length(p, end)) { p += n; continue; }
      flush(p);
      out.append("\xEF\xBF\xBD");  // U+FFFD for the byte that starts no valid sequence
      // Only one byte is skipped, so a valid character right after a bad byte survives. Each bad
      // byte yields its own U+FFFD.
      run = ++p;
      continue;
    }
    flush(p);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    run = ++p;
  }
  flush(p);
  out.push_back('"');
}

void append_text(std::string& out, const std::optional<std::string>& text) {
  if (text) append_string(out, *text);
  else out.append("null");
}

// Shortest form that reads back to the same double: a whole count as the integer it is (2),
// anything else with its fraction or exponent.
void append_copies(std::string& out, const std::optional<double>& copies) {
  // JSON has no form for NaN or infinity, so these are written like an absent count and read back
  // as absent.
  if (!copies || !std::isfinite(*copies)) {
    out.append("null");
    return;
  }
  char buffer[32];
  // Without a format argument, to_chars picks the shortest text and ignores the locale, so 2.0
  // gives 2 and 1.5 gives 1.5. The shortest form of a double fits in 32 bytes.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *copies);
  out.append(buffer, ec == std::errc() ? end - buffer : 0);
}

void append_key(std::string& out, int field) {
  // The id is written in every record and comes first, so every other key can put a comma before
  // itself without knowing what preceded it.
  if (field != kId) out.push_back(',');
  out.push_back('"');
  out.append(kFieldNames[field]);
  out.append("\":");
}

// ---- reading ----

constexpr int kMaxDepth = 128;

// Bytes that end a plain run inside a string: the quote, the backslash, control characters
// (not allowed there) and the lead bytes of UTF-8 sequences (checked one by one).
constexpr std::array<bool, 256> kStringSpecial = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return table;
}();

// Recursive descent over text it does not own, which must outlive run(). The cursor is never
// rewound to the start, so one Parser serves one run. Methods return false on failure, and callers
// must pass that on at once, or a later fail() would overwrite the first problem.
class Parser {
 public:
  explicit Parser(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  quireline::Result<HistoryEntries> run() {
    HistoryEntries entries;
    // Entries read before the failure are dropped, so a caller gets the whole history or an error,
    // never a part.
    if (!parse_top(entries)) return quireline::Err(error_ + position_text());
    return entries;
  }

 private:
  bool parse_top(HistoryEntries& entries) {
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ != '{') return fail("invalid type: " + describe_value() + ", expected a map of history records");
    // A record takes some 650 bytes of text; reserving spares the moves of a growing vector.
    entries.reserve(static_cast<std::size_t>(end_ - p_) / 512 + 1);
    // Maps each key to its position in `entries`, which finds repeated keys without searching the
    // vector. Positions stay valid when the vector grows, unlike pointers.
    std::unordered_map<std::string, std::size_t> index;
    index.reserve(entries.capacity());
    // Must be separate from key_: parse_record overwrites key_ with field names before this key is
    // used.
    std::string key;
    auto read_record = [&] {
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ != '{') return fail("invalid type: " + describe_value() + ", expected a history record");
      HistoryRecord record;
      if (!parse_record(record)) return false;
      // When a key occurs twice, the later record replaces the earlier one whole but keeps its
      // place in the order.
      auto [it, inserted] = index.try_emplace(key, entries.size());
      if (inserted) entries.emplace_back(key, std::move(record));
      else entries[it->second].second = std::move(record);
      return true;
    };
    if (!parse_container('}', &key, read_record)) return false;
    skip_ws();
    // Only whitespace may follow the closing brace, so two documents run together are refused.
    if (p_ != end_) return fail("trailing characters");
    return true;
  }

  bool parse_record(HistoryRecord& record) {
    // One bit per field. The 28 fields fit in 32 bits; more than 32 would need a wider type here
    // and in the shifts.
    std::uint32_t seen = 0;
    int expected = kId;  // the writer's order makes the next key a good first guess
    auto read_field = [&] {
      const int field = find_field(key_, expected);
      // Unknown keys are checked for valid JSON and dropped, so they are lost when the record is
      // next written. `expected` stays put, so the guess still holds for the next known key.
      if (field < 0) return skip_value(1);
      if (seen & (1u << field)) return fail("duplicate field `" + std::string(kFieldNames[field]) + "`");
      seen |= 1u << field;
      // After the last field this equals kFieldCount, which find_field tests before it indexes the
      // table.
      expected = field + 1;
      return parse_field(record, field);
    };
    if (!parse_container('}', &key_, read_field)) return false;
    // Bit 0 is the id, the only required field. Others that are missing keep the defaults of
    // HistoryRecord, for example created_at 0, so records written with fewer fields still load.
    if (!(seen & 1u)) return fail("missing field `id`");
    return true;
  }

  int find_field(const std::string& key, int expected) const {
    // A hit costs one comparison when the keys come in the written order. Any other order is
    // accepted too, at the cost of the scan below.
    if (expected < kFieldCount && kFieldNames[expected] == key) return expected;
    for (int i = 0; i < kFieldCount; ++i) {
      if (kFieldNames[i] == key) return i;
    }
    return -1;
  }

  bool parse_field(HistoryRecord& record, int field) {
    // The helpers called below read *p_ straight away and rely on this test.
    if (p_ == end_) return fail("EOF while parsing a value");
    switch (field) {
      case kId:
        if (*p_ != '"') return fail("invalid type: " + describe_value() + ", expected a string");
        return parse_string(record.id);
      case kEncrypted: return parse_bool(record.encrypted);
      case kResumable: return parse_bool(record.resumable);
      case kCopies: return parse_copies(record.copies);
      case kCreatedAt: return parse_created_at(record.created_at);
      case kOutcomeReasons: return parse_keywords(record.outcome_reasons);
      case kOutcomeAt: return parse_optional_unsigned(record.outcome_at);
      case kPagesPrinted: return parse_optional_unsigned(record.pages_printed);
      case kCupsJobId: {
        std::optional<std::uint64_t> id;
        if (!parse_optional_unsigned(id)) return false;
        // The id is read as unsigned, so the upper half of that range must be refused before the
        // cast: 9223372036854775807 passes and 9223372036854775808 does not.
        if (id && *id > static_cast<std::uint64_t>(INT64_MAX)) return fail("number out of range");
        if (id) record.cups_job_id = static_cast<std::int64_t>(*id);
        else record.cups_job_id.reset();
        return true;
      }
      default: {
        // The dereference holds because every field that is not optional text has a case above.
        std::optional<std::string>& member = *text_member(record, field);
        if (*p_ == 'n') {
          member.reset();
          return parse_literal("null");
        }
        if (*p_ != '"') return fail("invalid type: " + describe_value() + ", expected a string");
        member.emplace();
        return parse_string(*member);
      }
    }
  }

  bool parse_optional_unsigned(std::optional<std::uint64_t>& out) {
    if (*p_ == 'n') {
      out.reset();
      return parse_literal("null");
    }
    // Borrows the number rules of createdAt, so fractions, exponents and minus signs are refused
    // here as well.
    std::uint64_t value = 0;
    if (!parse_created_at(value)) return false;
    out = value;
    return true;
  }

  // A list of strings, or null for none.
  bool parse_keywords(std::vector<std::string>& out) {
    // Null and an empty list both end as an empty vector.
    out.clear();
    if (*p_ == 'n') return parse_literal("null");
    if (*p_ != '[') return fail("invalid type: " + describe_value() + ", expected a sequence");
    return parse_container(']', nullptr, [&] {
      if (p_ == end_) return fail("EOF while parsing a list");
      if (*p_ != '"') return fail("invalid type: " + describe_value() + ", expected a string");
      out.emplace_back();
      return parse_string(out.back());
    });
  }

  bool parse_bool(bool& out) {
    // The first letter only chooses the word; parse_literal then checks all of it, so `tru` still
    // fails.
    if (*p_ == 't') { out = true; return parse_literal("true"); }
    if (*p_ == 'f') { out = false; return parse_literal("false"); }
    return fail("invalid type: " + describe_value() + ", expected a boolean");
  }

  bool parse_copies(std::optional<double>& out) {
    if (*p_ == 'n') {
      out.reset();
      return parse_literal("null");
    }
    if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return fail("invalid type: " + describe_value() + ", expected a number");
    const char* start = p_;
    bool integer = true;
    if (!scan_number(integer)) return false;
    double value = 0;
    // The grammar was checked by scan_number, so this mainly catches range: 1e999 is valid JSON
    // but no finite double.
    auto [end, ec] = std::from_chars(start, p_, value);
    if (ec != std::errc() || end != p_) {
      // Moving back makes the reported column point at the start of the number instead of its end.
      p_ = start;
      return fail("number out of range");
    }
    out = value;
    return true;
  }

  bool parse_created_at(std::uint64_t& out) {
    if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return fail("invalid type: " + describe_value() + ", expected u64");
    const char* start = p_;
    bool integer = true;
    if (!scan_number(integer)) return false;
    const std::string token(start, p_);
    // The spelling decides, not the value: 1e3 and 5.0 are refused although both are whole.
    if (!integer) {
      p_ = start;
      return fail("invalid type: floating point `" + token + "`, expected u64");
    }
    if (*start == '-') {
      p_ = start;
      return fail("invalid value: integer `" + token + "`, expected u64");
    }
    auto [end, ec] = std::from_chars(start, p_, out);
    // Reached with digits only, so the failure left is overflow, from 18446744073709551616
    // upwards.
    if (ec != std::errc() || end != p_) {
      p_ = start;
      return fail("number out of range");
    }
    return true;
  }

  // A JSON number by the RFC 8259 grammar; p_ ends after it.
  bool scan_number(bool& integer) {
    // `integer` is only ever cleared here, so callers must pass it in as true.
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ == '0') {
      // A leading zero stands alone. For 01 the scan ends after the 0, and the container then
      // fails on the 1 because it expects a separator.
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return fail("invalid number");
    }
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail("invalid number");
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail("invalid number");
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    return true;
  }

  // Any JSON value, checked but not kept (keys the record does not know).
  bool skip_value(int depth) {
    // Bounds the recursion, and so the stack, for nested unknown values. A field's value starts at
    // depth 1, so 128 levels pass and a value inside the 128th fails.
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    if (p_ == end_) return fail("EOF while parsing a value");
    switch (*p_) {
      case '"': return parse_string(scratch_);
      case 't': return parse_literal("true");
      case 'f': return parse_literal("false");
      case 'n': return parse_literal("null");
      case '{': return parse_container('}', &scratch_, [&] { return skip_value(depth + 1); });
      case '[': return parse_container(']', nullptr, [&] { return skip_value(depth + 1); });
      default: {
        if (*p_ != '-' && !is_digit(*p_)) return fail("expected value");
        bool integer = true;
        return scan_number(integer);
      }
    }
  }

  // A member name and the colon after it.
  bool parse_key(std::string& key) {
    if (p_ == end_) return fail("EOF while parsing an object");
    if (*p_ != '"') return fail("key must be a string");
    if (!parse_string(key)) return false;
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing an object");
    if (*p_ != ':') return fail("expected `:`");
    ++p_;
    return true;
  }

  // The members of the object or the elements of the list at p_ ('{' or '['), closed by
  // `close`. For an object the member name is read into `*key` first; `read` then reads the
  // value at p_. Empty containers, trailing commas and missing separators are told apart.
  template <class Read>
  bool parse_container(char close, std::string* key, Read read) {
    const char* eof = close == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
    // Steps over the opening bracket without looking at it; callers have tested it. `read` must
    // leave p_ just past its value, since the separator is looked for from there.
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (key) {
        if (!parse_key(*key)) return false;
        skip_ws();
      }
      if (!read()) return false;
      skip_ws();
      if (p_ == end_) return fail(eof);
      if (*p_ == close) {
        ++p_;
        return true;
      }
      if (*p_ != ',') return fail(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
      ++p_;
      skip_ws();
      // Checked right after the comma; otherwise the next round would report a missing key or
      // value instead.
      if (p_ < end_ && *p_ == close) return fail("trailing comma");
    }
  }

  bool parse_literal(std::string_view word) {
    // The length test comes first so that memcmp stays inside the text. What follows the word is
    // not examined: in nullx the x is left for the container to refuse.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail("expected ident");
    }
    p_ += word.size();
    return true;
  }

  // p_ at the opening quote; ends after the closing one.
  bool parse_string(std::string& out) {
    out.clear();
    ++p_;
    const char* run = p_;
    for (;;) {
      // Runs of plain ASCII are the bulk of the file: one table look-up per byte.
      while (p_ < end_ && !kStringSpecial[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return fail("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        // The decoded text is built from pieces: plain runs are copied as they stand, and escapes
        // add their character in between.
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        if (!parse_escape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      const std::size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                                 reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return fail("invalid unicode code point");
      p_ += n;
    }
  }

  bool parse_escape(std::string& out) {
    ++p_;  // backslash
    if (p_ == end_) return fail("EOF while parsing a string");
    const char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      // Steps back so that the error position is the offending character, not the one after it.
      default: --p_; return fail("invalid escape");
    }
    char32_t cp = 0;
    if (!read_hex4(cp)) return false;
    // A trailing half is only valid after a leading one, and the branch below consumes such pairs
    // whole.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone leading surrogate in hex escape");
      p_ += 2;
      char32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    quireline::append_utf8(out, cp);
    return true;
  }

  bool read_hex4(char32_t& cp) {
    if (end_ - p_ < 4) {
      // Puts the error position at the end of the text, where the missing digits should have been.
      p_ = end_;
      return fail("EOF while parsing a string");
    }
    for (int i = 0; i < 4; ++i, ++p_) {
      const char h = *p_;
      int v;
      if (h >= '0' && h <= '9') v = h - '0';
      else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
      else return fail("invalid escape");
      // Shifts in four bits per digit, so `cp` must be 0 on entry: 20ac gives 0x20AC.
      cp = (cp << 4) | static_cast<char32_t>(v);
    }
    return true;
  }


  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  std::string describe_value() const {
    if (p_ == end_) return "end of input";
    switch (*p_) {
      case '{': return "map";
      case '[': return "sequence";
      case '"': return "string";
      case 't': case 'f': return "boolean";
      case 'n': return "null";
      default: return (*p_ == '-' || is_digit(*p_)) ? "number" : "invalid value";
    }
  }

  bool fail(std::string problem) {
    // Takes the position from p_ at this moment, so a caller that wants another place reported
    // must move p_ first. Returning false lets callers fail in one statement.
    error_ = std::move(problem);
    error_at_ = p_;
    return false;
  }

  // " at line L column C" for the failure position (both counted from 1).
  std::string position_text() const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < error_at_; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    // Lines are counted only once something has failed, which keeps the parsing loop free of it.
    // The column counts bytes, so a two-byte character advances it by two.
    return " at line " + std::to_string(line) + " column " + std::to_string(error_at_ - line_start + 1);
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::string key_;      // reused for every record key
  std::string scratch_;  // strings of skipped values
  std::string error_;
  const char* error_at_ = nullptr;
};

}  // namespace

void append_record_json(std::string& out, const HistoryRecord& r) {
  out.push_back('{');
  // Core fields are written even when absent, as null, so each record has the same first 22 keys.
  for (int field = 0; field < kCoreFieldCount; ++field) {
    append_key(out, field);
    switch (field) {
      case kId: append_string(out, r.id); break;
      case kEncrypted: out.append(r.encrypted ? "true" : "false"); break;
      case kResumable: out.append(r.resumable ? "true" : "false"); break;
      case kCopies: append_copies(out, r.copies); break;
      case kCreatedAt: out.append(std::to_string(r.created_at)); break;
      default: append_text(out, *text_member(r, field));
    }
  }
  // Reasons depend on the outcome: without one they are not written, even if the vector holds
  // some. This block and those below follow the order of Field, which keeps find_field's first
  // guess right.
  if (r.outcome) {
    append_key(out, kOutcome);
    append_string(out, *r.outcome);
    append_key(out, kOutcomeReasons);
    out.push_back('[');
    for (std::size_t i = 0; i < r.outcome_reasons.size(); ++i) {
      if (i) out.push_back(',');
      append_string(out, r.outcome_reasons[i]);
    }
    out.push_back(']');
  }
  if (r.outcome_at) {
    append_key(out, kOutcomeAt);
    out.append(std::to_string(*r.outcome_at));
  }
  if (r.cups_job_id) {
    append_key(out, kCupsJobId);
    out.append(std::to_string(*r.cups_job_id));
  }
  if (r.pages_printed) {
    append_key(out, kPagesPrinted);
    out.append(std::to_string(*r.pages_printed));
  }
  if (r.cups_server) {
    append_key(out, kCupsServer);
    append_string(out, *r.cups_server);
  }
  out.push_back('}');
}

namespace {

void replace_invalid_utf8(std::string& text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* p = begin;
  while (p < end && (*p < 0x80 || utf8_sequence_length(p, end) != 0)) p += *p < 0x80 ? 1 : utf8_sequence_length(p, end);
  // Nothing has been changed yet, so returning here leaves the string's buffer as it was.
  if (p == end) return;  // the usual case: nothing to replace, nothing copied
  // Starts with the valid prefix already scanned. The result is built apart because the pointers
  // still refer to the buffer of `text`.
  std::string fixed(text.data(), static_cast<std::size_t>(p - begin));
  while (p < end) {
    if (*p < 0x80) {
      fixed.push_back(static_cast<char>(*p++));
    } else if (std::size_t n = utf8_sequence_length(p, end)) {
      fixed.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      // The same replacement as in append_string, one per bad byte, so the text in memory matches
      // what reading the written file gives.
      fixed.append("\xEF\xBF\xBD");
      ++p;
    }
  }
  text = std::move(fixed);
}

}  // namespace

void to_stored_text(HistoryRecord& record) {
  // The id and the reasons are handled outside the loop because text_member returns null for them.
  replace_invalid_utf8(record.id);
  // Runs to kFieldCount, not kCoreFieldCount, since the outcome and the server are optional text
  // too.
  for (int field = 0; field < kFieldCount; ++field) {
    if (auto* member = text_member(record, field); member && member->has_value()) replace_invalid_utf8(**member);
  }
  for (auto& reason : record.outcome_reasons) replace_invalid_utf8(reason);
}

void append_json_string(std::string& out, std::string_view text) { append_string(out, text); }

void append_member_json(std::string& out, std::string_view key, const HistoryRecord& record) {
  // Writes neither a comma nor the outer braces; a caller joining several members adds them.
  append_string(out, key);
  out.push_back(':');
  append_record_json(out, record);
}

std::string write_history_json(const HistoryEntries& entries) {
  std::string out;
  // An estimate that saves regrowing the string; longer records only cost another allocation.
  out.reserve(2 + entries.size() * 720);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, record] : entries) {
    if (!first) out.push_back(',');
    first = false;
    // The key comes from the pair, not from record.id. An empty history gives {}, which the parser
    // reads back as no entries.
    append_string(out, key);
    out.push_back(':');
    append_record_json(out, record);
  }
  out.push_back('}');
  return out;
}

quireline::Result<HistoryEntries> parse_history_json(std::string_view text) { return Parser(text).run(); }

namespace {

// The copy count as the file has it: a whole count an integer, so the API and the file agree.
nlohmann::ordered_json copies_json(const std::optional<double>& copies) {
  if (!copies || !std::isfinite(*copies)) return nullptr;
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53: every integer below is a double
  // The bound also keeps the cast defined, since a double beyond the range of int64 must not be
  // converted. So 2.0 becomes 2, while 2.5 and 1e20 stay doubles.
  if (std::trunc(*copies) == *copies && std::fabs(*copies) < kExactIntegers) {
    return static_cast<std::int64_t>(*copies);
  }
  return *copies;
}

}  // namespace

nlohmann::ordered_json to_json(const HistoryRecord& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (int field = 0; field < kCoreFieldCount; ++field) {
    const std::string name(kFieldNames[field]);
    switch (field) {
      case kId: out[name] = r.id; break;
      case kEncrypted: out[name] = r.encrypted; break;
      case kResumable: out[name] = r.resumable; break;
      case kCopies: out[name] = copies_json(r.copies); break;
      case kCreatedAt: out[name] = r.created_at; break;
      default: {
        const auto& text = *text_member(r, field);
        // A default-constructed value is JSON null, so an absent text keeps its key.
        out[name] = text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
      }
    }
  }
  // Comes last so that the optional members follow createdAt, since ordered_json keeps the order
  // of insertion.
  add_outcome_members(out, r);
  return out;
}

}  // namespace lumaquill
