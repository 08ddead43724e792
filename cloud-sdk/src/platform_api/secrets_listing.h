#pragma once
// The secrets listing that list_secrets_json hands back: the platform's
// records reduced to id, name and creation time, members in byte order.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/client_error.h"

namespace cloud::sdk {

// RFC 3339 in UTC with "+00:00", milliseconds only when not 0; outside the
// years -262143..262142 the count itself in decimal.
std::string secret_created_at_text(std::int64_t ms);

// {"items":[{"createdAt","id","name"},...],"pagination":{"next":null,
// "prev":null,"total":N}} from a body that must be one JSON array; total
// counts the whole array, items the first max(page_size, 0).
Result<std::string> secrets_listing_json(std::string_view body, std::int32_t page_size);

}  // namespace cloud::sdk
