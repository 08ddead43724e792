#include "runtime/sdk_input_json.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/json/record.h"

namespace cloud::agent {
namespace {

void write_outcome(json::Writer& w, const AgentFunctionCallResultPayload& outcome) {
  std::visit(
      [&](const auto& o) {
        using O = std::remove_cvref_t<decltype(o)>;
        w.key("outcome");
        if constexpr (std::is_same_v<O, LiveCallSucceeded>) {
          w.string("success");
          if (!o.output_base64.empty()) {
            w.key("output_base64");
            w.string(o.output_base64);
          }
          if (o.blob) {
            w.key("blob");
            json::write(w, *o.blob);
          }
          if (o.read) {
            w.key("read");
            json::write(w, *o.read);
          }
          w.key("metadata_base64");
          w.string(o.metadata_base64);
          w.key("content_type");
          w.string(o.content_type);
        } else if constexpr (std::is_same_v<O, LiveCallFailed>) {
          w.string("failure");
          w.key("reason");
          json::write(w, o.reason);
        } else {
          w.string("timed_out");
        }
      },
      outcome);
}

void write_state_result(json::Writer& w, const AgentRequestStateResult& r) {
  w.begin_object();
  w.key("operation_id");
  w.string(r.operation_id);
  w.key("attempt_id");
  w.string(r.attempt_id);
  w.key("fence_token");
  w.u64(r.fence_token);
  w.key("result");
  if (const auto* get = std::get_if<LiveStateGet>(&r.payload)) {
    w.string("get");
    if (get->value_base64) {
      w.key("value_base64");
      w.string(*get->value_base64);
    }
  } else {
    w.string("set");
  }
  w.end_object();
}

// The resolved environment is the last member of the assignment, and the
// assignment the last of its message: it is written after the rest, into room
// made for its worst case beforehand, so that the buffer never grows (and
// leaves a copy behind) while it holds a secret value.
void append_resolved_environment(std::string& out, const std::vector<ResolvedEnvironmentVariable>& env) {
  constexpr std::string_view kKey = ",\"resolved_environment\":";
  // An entry is {"target":…,"value":…} and a comma; a byte escapes to at most six.
  std::size_t room = out.size() + kKey.size() + 2;
  for (const auto& v : env) room += 32 + 6 * (v.target.size() + v.value.size());
  out.reserve(room);
  out.resize(out.size() - 2);  // the assignment's and the message's "}"
  out += kKey;
  json::Writer w(out);
  json::write(w, env);
  out += "}}";
}

}  // namespace

text::SecretText sdk_input_json(SdkInput input) {
  std::vector<ResolvedEnvironmentVariable> secrets;
  if (auto* a = std::get_if<sdk_input::Assignment>(&input))
    secrets = std::exchange(a->assignment.resolved_environment, {});
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  std::visit(
      [&](const auto& m) {
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<M, sdk_input::Assignment>) {
          w.string("assignment");
          w.key("assignment");
          json::write(w, m.assignment);
        } else if constexpr (std::is_same_v<M, sdk_input::CallResult>) {
          w.string("call_result");
          w.key("attempt_id");
          w.string(m.attempt_id);
          w.key("function_call_id");
          w.string(m.function_call_id);
          write_outcome(w, m.outcome);
        } else if constexpr (std::is_same_v<M, sdk_input::RequestStateResult>) {
          w.string("request_state_result");
          w.key("result");
          write_state_result(w, m.result);
        } else if constexpr (std::is_same_v<M, sdk_input::Cancel>) {
          w.string("cancel");
          w.key("attempt_id");
          w.string(m.attempt_id);
        } else {
          w.string("shutdown");
        }
      },
      input);
  w.end_object();
  if (!secrets.empty()) append_resolved_environment(out, secrets);
  return text::SecretText::adopt(std::move(out));
}

}  // namespace cloud::agent
