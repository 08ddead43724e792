// The records the function agent reads from outside: the Function Service's
// heartbeat answer and the runner's submitted messages, through their own
// tables. Only text the tree parser accepts is read as a record; an accepted
// answer's assignments, written again for the runner, are JSON; the runner
// reader accepts only JSON text too, and the same text twice gives one verdict.
#include <string>

#include "agent/heartbeat_exchange.h"
#include "foundation/json/json.h"
#include "fuzz_check.h"
#include "wire/sdk_output.h"

namespace agent = cloud::agent;
namespace json = cloud::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = cloud::fuzz::as_text(data, size);
  const auto tree = json::parse(text);

  const auto answer = json::read<agent::AgentHeartbeatResponse>(text);
  FUZZ_CHECK(tree.has_value() || !answer.has_value());
  if (!answer) FUZZ_CHECK(!answer.error().text().empty());
  if (answer) {
    for (const auto& a : answer->assignments) {
      std::string out;
      agent::serialize_agent_assignment(out, a);
      FUZZ_CHECK(json::parse(out).has_value());
    }
  }

  const auto output = agent::deserialize_sdk_output(text);
  if (output) {
    FUZZ_CHECK(tree.has_value());
    FUZZ_CHECK(agent::deserialize_sdk_output(text) == output);
  } else {
    FUZZ_CHECK(!output.error().empty());
  }
  return 0;
}
