#include "platform_api/secrets_listing.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <variant>
#include <vector>

#include "foundation/codec/rfc3339.h"
#include "foundation/json/reader.h"
#include "foundation/json/record.h"
#include "foundation/json/value.h"

namespace cloud::sdk {
namespace {

// One listed secret: id and name copied from the platform's record as they
// are (null when missing).
struct SecretListItem {
  std::string created_at;
  json::Value id;
  json::Value name;
};

// The listing has one page: there is never a page before or after it.
struct SecretsPagination {
  std::monostate next;
  std::monostate prev;
  std::uint64_t total = 0;
};

struct SecretsListing {
  std::vector<SecretListItem> items;
  SecretsPagination pagination;
};

}  // namespace
}  // namespace cloud::sdk

namespace cloud::json {

template <>
struct Record<sdk::SecretListItem> {
  static constexpr std::string_view name = "struct SecretListItem";
  static constexpr auto fields = std::tuple{
      field<&sdk::SecretListItem::created_at>("createdAt"),
      field<&sdk::SecretListItem::id>("id"),
      field<&sdk::SecretListItem::name>("name"),
  };
};

template <>
struct Record<sdk::SecretsPagination> {
  static constexpr std::string_view name = "struct SecretsPagination";
  static constexpr auto fields = std::tuple{
      field<&sdk::SecretsPagination::next>("next"),
      field<&sdk::SecretsPagination::prev>("prev"),
      field<&sdk::SecretsPagination::total>("total"),
  };
};

template <>
struct Record<sdk::SecretsListing> {
  static constexpr std::string_view name = "struct SecretsListing";
  static constexpr auto fields = std::tuple{
      field<&sdk::SecretsListing::items>("items"),
      field<&sdk::SecretsListing::pagination>("pagination"),
  };
};

}  // namespace cloud::json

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

json::Value member_or_null(const json::Value& record, std::string_view key) {
  const json::Value* v = record.find(key);
  return v ? *v : json::Value();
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
  SecretsListing listing;
  listing.items.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const json::Value& record = records[i];
    listing.items.push_back({secret_created_at_text(created_at_ms(record)),
                             member_or_null(record, "id"), member_or_null(record, "name")});
  }
  listing.pagination.total = records.size();
  return json::to_string(listing);
}

}  // namespace cloud::sdk
