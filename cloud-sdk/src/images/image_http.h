#pragma once
// The request steps that both image build paths share: failures turned into
// build errors, "(HTTP {})" texts, and JSON answers read only on 2xx.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/client.h"
#include "foundation/json/record.h"
#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"
#include "core/http_transport.h"
#include "images/build_error.h"

namespace cloud::sdk {

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string http_status_text(std::uint16_t status);

// A request that could not be built is the HTTP kind; a send failure keeps
// the client error.
SandboxImageBuildError build_send_failure(ClientError e);
// A 2xx body that could not be read or decoded: the HTTP kind.
SandboxImageBuildError build_body_failure(ClientError e);

struct JsonAnswer {
  std::string text;
  json::Value value;  // objects sorted by key
};

// The whole 2xx body and its JSON value; a body that cannot be read or is
// not JSON is the HTTP kind.
rt::awaitable<BuildResult<JsonAnswer>> read_json_answer(Response& response);

// Sends `request` with send_raw. Outside 2xx: `refused` + " (HTTP {}): " +
// the body text; else the body and its JSON value.
rt::awaitable<BuildResult<JsonAnswer>> send_for_json(const HttpTransport& transport,
                                                     RequestBuilder request,
                                                     std::string_view refused);
rt::awaitable<BuildResult<JsonAnswer>> post_json(const HttpTransport& transport, std::string path,
                                                 std::string body, std::string_view refused);

// A member of a service answer that counts only in its expected shape: one
// of another type (null too) reads as not given rather than failing the
// answer.
template <class T>
struct Loose {
  std::optional<T> value;
};

// An answer record whose members are all Loose: a value that is not an
// object gives none of them.
template <class T>
T read_answer(const json::Value& answer) {
  auto read = json::from_value<Loose<T>>(answer);
  return read && read->value ? std::move(*read->value) : T{};
}

}  // namespace cloud::sdk

namespace cloud::json {

template <class T>
struct Codec<sdk::Loose<T>> {
  static bool read(ValueReader& s, sdk::Loose<T>& v) {
    if (auto read = from_value<T>(*s.cur)) v.value = std::move(*read);
    return true;
  }
};

}  // namespace cloud::json
