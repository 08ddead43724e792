#include "platform_api/secrets_listing.h"

#include <algorithm>
#include <limits>

#include "foundation/codec/rfc3339.h"
#include "foundation/json/reader.h"
#include "foundation/json/value.h"
#include "foundation/json/writer.h"

namespace cloud::sdk {
namespace {

// The years the platform's own clients can write; beyond them the count
// stands for itself.
constexpr std::int64_t kFirstYear = -262143;
constexpr std::int64_t kLastYear = 262142;

// A whole number in the signed 64-bit range; anything else counts as 0.
std::int64_t created_at_ms(const json::Value& record) {
  const json::Value* v = record.find("created_at_ms");
  if (v == nullptr) return 0;
  if (v->type() == json::Value::Type::I64) return v->as_i64();
  if (v->type() == json::Value::Type::U64 &&
      v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_u64());
  return 0;
}

void write_member_or_null(json::Writer& w, const json::Value& record, std::string_view key) {
  w.key(key);
  if (const json::Value* v = record.find(key)) w.value(*v);
  else w.null();
}

}  // namespace

std::string secret_created_at_text(std::int64_t ms) {
  const codec::UnixTime t = codec::unix_time_from_millis(ms);
  const std::int64_t year = codec::utc_date(t).year;
  if (year < kFirstYear || year > kLastYear) return std::to_string(ms);
  return codec::format_rfc3339(t, {3, true, codec::Rfc3339Offset::PlusZero});
}

Result<std::string> secrets_listing_json(std::string_view body, std::int32_t page_size) {
  // Sorted objects: members copied from the platform come out in byte order too.
  auto parsed = json::parse(body, json::ObjectOrder::Sorted);
  if (!parsed || !parsed->is_array()) {
    return std::unexpected(ClientError::http(
        http::Error{http::Error::Kind::Other, "error decoding response body", {}}));
  }
  const auto& records = parsed->as_array();
  const std::size_t kept =
      std::min(records.size(), static_cast<std::size_t>(std::max<std::int32_t>(page_size, 0)));
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (std::size_t i = 0; i < kept; ++i) {
    const json::Value& record = records[i];
    w.begin_object();
    w.key("createdAt");
    w.string(secret_created_at_text(created_at_ms(record)));
    write_member_or_null(w, record, "id");
    write_member_or_null(w, record, "name");
    w.end_object();
  }
  w.end_array();
  w.key("pagination");
  w.begin_object();
  w.key("next");
  w.null();
  w.key("prev");
  w.null();
  w.key("total");
  w.u64(records.size());
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace cloud::sdk
