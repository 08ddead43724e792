/*
 * Maps HTTP status codes to their phrases through one constant table, ordered by code and searched
 * by bisection. Both public functions go through the same lookup, so they cannot disagree about
 * which codes are known. Nothing is allocated or changed at run time, and the phrases returned are
 * views of string literals, which stay valid for the whole program.
 */
#include "foundation/text/reason_phrase.h"

#include <algorithm>
#include <array>
#include <utility>

namespace cloud::text {
namespace {

struct Entry {
  std::uint16_t code;
  std::string_view phrase;
};

// Sorted by code, so a lookup is a binary search.
constexpr std::array kPhrases{
    Entry{100, "Continue"},
    Entry{101, "Switching Protocols"},
    Entry{102, "Processing"},
    Entry{103, "Early Hints"},
    Entry{200, "OK"},
    Entry{201, "Created"},
    Entry{202, "Accepted"},
    Entry{203, "Non Authoritative Information"},
    Entry{204, "No Content"},
    Entry{205, "Reset Content"},
    Entry{206, "Partial Content"},
    Entry{207, "Multi-Status"},
    Entry{208, "Already Reported"},
    Entry{226, "IM Used"},
    Entry{300, "Multiple Choices"},
    Entry{301, "Moved Permanently"},
    Entry{302, "Found"},
    Entry{303, "See Other"},
    Entry{304, "Not Modified"},
    Entry{305, "Use Proxy"},
    Entry{307, "Temporary Redirect"},
    Entry{308, "Permanent Redirect"},
    Entry{400, "Bad Request"},
    Entry{401, "Unauthorized"},
    Entry{402, "Payment Required"},
    Entry{403, "Forbidden"},
    Entry{404, "Not Found"},
    Entry{405, "Method Not Allowed"},
    Entry{406, "Not Acceptable"},
    Entry{407, "Proxy Authentication Required"},
    Entry{408, "Request Timeout"},
    Entry{409, "Conflict"},
    Entry{410, "Gone"},
    Entry{411, "Length Required"},
    Entry{412, "Precondition Failed"},
    Entry{413, "Payload Too Large"},
    Entry{414, "URI Too Long"},
    Entry{415, "Unsupported Media Type"},
    Entry{416, "Range Not Satisfiable"},
    Entry{417, "Expectation Failed"},
    Entry{418, "I'm a teapot"},
    Entry{421, "Misdirected Request"},
    Entry{422, "Unprocessable Entity"},
    Entry{423, "Locked"},
    Entry{424, "Failed Dependency"},
    Entry{425, "Too Early"},
    Entry{426, "Upgrade Required"},
    Entry{428, "Precondition Required"},
    Entry{429, "Too Many Requests"},
    Entry{431, "Request Header Fields Too Large"},
    Entry{451, "Unavailable For Legal Reasons"},
    Entry{500, "Internal Server Error"},
    Entry{501, "Not Implemented"},
    Entry{502, "Bad Gateway"},
    Entry{503, "Service Unavailable"},
    Entry{504, "Gateway Timeout"},
    Entry{505, "HTTP Version Not Supported"},
    Entry{506, "Variant Also Negotiates"},
    Entry{507, "Insufficient Storage"},
    Entry{508, "Loop Detected"},
    Entry{510, "Not Extended"},
    Entry{511, "Network Authentication Required"},
};

// An entry added out of order stops the build here, where the binary search would otherwise miss
// codes silently. Equal neighbours still pass, and the lookup would then return the first of them.
static_assert(std::ranges::is_sorted(kPhrases, {}, &Entry::code));

// The search gives the first entry whose code is not below status, which need not be a match: 306
// lands on 307 and yields null. Above 511 it gives the end, so that test must come before the
// dereference.
const Entry* find(std::uint16_t status) noexcept {
  auto it = std::ranges::lower_bound(kPhrases, status, {}, &Entry::code);
  return it != kPhrases.end() && it->code == status ? &*it : nullptr;
}

}  // namespace

// An unknown code gives placeholder text rather than an empty view, so emptiness cannot be used to
// detect one; has_reason_phrase answers that.
std::string_view reason_phrase(std::uint16_t status) noexcept {
  const Entry* e = find(status);
  return e ? e->phrase : std::string_view("<unknown status code>");
}

bool has_reason_phrase(std::uint16_t status) noexcept { return find(status) != nullptr; }

}  // namespace cloud::text
