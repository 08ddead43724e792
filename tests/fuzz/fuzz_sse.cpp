// The event-stream decoder: the first byte picks a chunk size, the rest is
// the body. Cutting the body anywhere gives the same events, the same error
// and the same retry and last id as feeding it whole.
#include <vector>

#include "foundation/http/sse.h"
#include "fuzz_check.h"

namespace http = cloud::http;

namespace {
struct Outcome {
  std::vector<http::SseEvent> events;
  bool ok = true;
  std::string error;
  std::optional<std::uint64_t> retry;
  std::string last_id;
};

Outcome decode(std::string_view body, std::size_t chunk) {
  http::SseDecoder d;
  Outcome o;
  for (std::size_t at = 0; at < body.size() && o.ok; at += chunk) {
    if (auto r = d.feed(body.substr(at, chunk), o.events); !r) {
      o.ok = false;
      o.error = r.error().display();
    }
  }
  if (o.ok) {
    if (auto r = d.finish(o.events); !r) {
      o.ok = false;
      o.error = r.error().display();
    }
  }
  o.retry = d.retry();
  o.last_id = d.last_event_id();
  return o;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 16 + 1;
  const std::string_view body = cloud::fuzz::as_text(data + 1, size - 1);
  const Outcome whole = decode(body, body.size() + 1);
  const Outcome cut = decode(body, chunk);
  FUZZ_CHECK(whole.ok == cut.ok);
  FUZZ_CHECK(whole.error == cut.error);
  FUZZ_CHECK(whole.events == cut.events);
  FUZZ_CHECK(whole.retry == cut.retry);
  FUZZ_CHECK(whole.last_id == cut.last_id);
  for (const auto& e : whole.events) FUZZ_CHECK(!e.type.empty());
  return 0;
}
