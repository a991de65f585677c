#include "jobs/job.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

namespace lumaquill {

namespace {

using json = nlohmann::json;

std::optional<json> parse_json(std::string_view text) {
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The members of a body in declared order; the array form takes them in this order too.
enum Member { kUrl, kCopies, kId, kCallbackUrl, kPageSize, kDuplex, kColor, kOrientation, kResolution, kMemberCount };
constexpr std::array<std::string_view, kMemberCount> kMemberNames = {
    "url", "copies", "id", "callbackUrl", "pageSize", "duplex", "color", "orientation", "resolution"};

std::optional<std::string>& text_member(PrintPayload& p, int m) {
  switch (m) {
    case kUrl: return p.url;
    case kId: return p.id;
    case kCallbackUrl: return p.callbackUrl;
    case kPageSize: return p.pageSize;
    case kDuplex: return p.duplex;
    case kColor: return p.color;
    case kOrientation: return p.orientation;
    default: return p.resolution;
  }
}

// Streams the body into a PrintPayload, so that a member given twice is seen (a DOM keeps only
// one of them) and nested values of ignored members are skipped without being built.
class PayloadReader : public nlohmann::json_sax<json> {
 public:
  PrintPayload payload;
  bool array_form = false;
  int array_elements = 0;

  bool null() override { return scalar([](PayloadReader&, int) { return true; }); }
  bool boolean(bool) override { return scalar([](PayloadReader&, int) { return false; }); }
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t& v) override {
    return scalar([&v](PayloadReader& r, int m) {
      if (m == kCopies) return false;
      text_member(r.payload, m) = std::move(v);
      return true;
    });
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(/*is_array=*/false); }
  bool end_object() override { --depth_; return true; }
  bool start_array(std::size_t) override { return open(/*is_array=*/true); }
  bool end_array() override { --depth_; return true; }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    current_ = -1;
    for (int m = 0; m < kMemberCount; ++m) {
      if (kMemberNames[m] == k) {
        if (seen_[m]) return false;  // a member given twice
        seen_[m] = true;
        current_ = m;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The member a value at the top level belongs to, or -1 when it is ignored.
  int member_for_value() {
    if (!array_form) return current_;
    int index = array_elements++;
    return index < kMemberCount ? index : -1;
  }

  template <class Assign>
  bool scalar(Assign assign) {
    if (depth_ == 0) return false;  // the body itself must be an object or an array
    if (depth_ > 1) return true;    // inside an ignored member
    int m = member_for_value();
    if (m < 0) return true;
    return assign(*this, m);
  }

  bool number(double v) {
    return scalar([v](PayloadReader& r, int m) {
      if (m != kCopies) return false;
      r.payload.copies = v;
      return true;
    });
  }

  bool open(bool is_array) {
    if (depth_ == 0) {
      array_form = is_array;
    } else if (depth_ == 1) {
      // No member takes an object or an array.
      if (member_for_value() >= 0) return false;
    }
    ++depth_;
    return true;
  }

  int depth_ = 0;
  int current_ = -1;
  std::array<bool, kMemberCount> seen_{};
};

}  // namespace

std::optional<MessageWrapper> read_message_wrapper(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::nullopt;
  if (value->is_string()) {
    value = parse_json(value->get_ref<const std::string&>());
    if (!value) return std::nullopt;
  }
  if (!value->is_object()) return std::nullopt;
  auto data = value->find("data");
  if (data == value->end() || !data->is_string()) return std::nullopt;
  MessageWrapper wrapper;
  wrapper.data = data->get<std::string>();
  auto ip = value->find("ip");
  if (ip != value->end() && ip->is_string()) wrapper.ip = ip->get<std::string>();
  return wrapper;
}

std::optional<PrintPayload> read_print_payload(std::string_view body) {
  PayloadReader reader;
  bool ok = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, /*strict=*/true);
  if (!ok) return std::nullopt;
  if (reader.array_form && reader.array_elements != kMemberCount) return std::nullopt;
  return std::move(reader.payload);
}

std::uint16_t effective_copies(const std::optional<double>& copies) {
  if (!copies) return 1;
  double v = std::floor(std::max(*copies, 1.0));
  if (!(v < 65535.0)) return 65535;  // also catches NaN
  return static_cast<std::uint16_t>(v);
}

bool print_status::is_final(std::string_view status) { return status == kSuccess || status == kFailed; }

std::string error_code::office_not_installed(std::string_view application) {
  return "office_not_installed:" + std::string(application);
}

}  // namespace lumaquill
