#include "sandboxes/sandbox_readers.h"
#include "sandboxes/sandbox_tables.h"

namespace cloud::sdk {

CreateSandboxResponse ClaimSandboxResponse::creation() const {
  return CreateSandboxResponse{sandbox_id,       status,      reason,
                               routing_hint,     ingress_endpoint, sandbox_url,
                               name,             termination_reason, error_details};
}

json::Value sorted_json(const json::Value& v) {
  if (v.is_array()) {
    json::Value::Array out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) out.push_back(sorted_json(e));
    return json::Value(std::move(out));
  }
  if (v.is_object()) {
    json::Object out(json::ObjectOrder::Sorted);
    for (const auto& [k, e] : v.as_object()) out.insert(k, sorted_json(e));
    return json::Value(std::move(out));
  }
  return v;
}

namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The hyphenated 36-character form and the plain 32-digit form, in either case.
bool parse_uuid(std::string_view text, std::array<std::uint8_t, 16>& out, std::string& problem) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (text[i] == '-')) {
        problem = "invalid group at character " + std::to_string(i + 1);
        return false;
      }
      if (!dash_place) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    problem = "invalid length: expected 32 or 36 characters, found " + std::to_string(text.size());
    return false;
  }
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_digit(digits[2 * i]);
    int lo = hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      problem = "invalid character: expected a hexadecimal digit";
      return false;
    }
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

namespace {

template <class T>
DecodeResult<T> decode(std::string_view text) {
  return json::read_at_path<T>(text);
}

template <class List, class T>
DecodeResult<std::vector<T>> decode_list(std::string_view text, std::vector<T> List::*member) {
  auto r = json::read_at_path<List>(text);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r.*member);
}

}  // namespace

DecodeResult<SandboxInfo> deserialize_sandbox_info(std::string_view t) { return decode<SandboxInfo>(t); }
DecodeResult<std::vector<SandboxInfo>> deserialize_list_sandboxes(std::string_view t) {
  return decode_list(t, &ListSandboxesResponse::sandboxes);
}
DecodeResult<ArchivedSandboxInfo> deserialize_archived_sandbox(std::string_view t) {
  return decode<ArchivedSandboxInfo>(t);
}
DecodeResult<ListArchivedSandboxesResponse> deserialize_archived_sandboxes_page(std::string_view t) {
  return decode<ListArchivedSandboxesResponse>(t);
}
DecodeResult<CreateSandboxResponse> deserialize_create_sandbox_response(std::string_view t) {
  return decode<CreateSandboxResponse>(t);
}
DecodeResult<SandboxAccepted> deserialize_sandbox_accepted(std::string_view t) {
  return decode<SandboxAccepted>(t);
}
DecodeResult<ClaimSandboxResponse> deserialize_claim_sandbox_response(std::string_view t) {
  return decode<ClaimSandboxResponse>(t);
}
DecodeResult<CopySandboxResponse> deserialize_copy_sandbox_response(std::string_view t) {
  return decode<CopySandboxResponse>(t);
}
DecodeResult<SnapshotInfo> deserialize_snapshot_info(std::string_view t) {
  return decode<SnapshotInfo>(t);
}
DecodeResult<std::vector<SnapshotInfo>> deserialize_list_snapshots(std::string_view t) {
  return decode_list(t, &ListSnapshotsResponse::snapshots);
}
DecodeResult<CreateSnapshotResponse> deserialize_create_snapshot_response(std::string_view t) {
  return decode<CreateSnapshotResponse>(t);
}
DecodeResult<SandboxLogsResponse> deserialize_sandbox_logs_response(std::string_view t) {
  return decode<SandboxLogsResponse>(t);
}
DecodeResult<SandboxProcessLogFiltersResponse> deserialize_sandbox_log_processes(std::string_view t) {
  return decode<SandboxProcessLogFiltersResponse>(t);
}
DecodeResult<SandboxPoolInfo> deserialize_sandbox_pool_info(std::string_view t) {
  return decode<SandboxPoolInfo>(t);
}
DecodeResult<std::vector<SandboxPoolInfo>> deserialize_list_pools(std::string_view t) {
  return decode_list(t, &ListSandboxPoolsResponse::pools);
}
DecodeResult<CreateSandboxPoolResponse> deserialize_create_pool_response(std::string_view t) {
  return decode<CreateSandboxPoolResponse>(t);
}

json::Result<CreateSandboxRequest> parse_create_sandbox_request(std::string_view t) {
  return json::read<CreateSandboxRequest>(t);
}
json::Result<UpdateSandboxRequest> parse_update_sandbox_request(std::string_view t) {
  return json::read<UpdateSandboxRequest>(t);
}
json::Result<GetSandboxLogsRequest> parse_get_sandbox_logs_request(std::string_view t) {
  return json::read<GetSandboxLogsRequest>(t);
}
json::Result<ClaimSandboxRequest> parse_claim_sandbox_request(std::string_view t) {
  return json::read<ClaimSandboxRequest>(t);
}
json::Result<UpdateSandboxPoolRequest> parse_update_pool_request(std::string_view t) {
  return json::read<UpdateSandboxPoolRequest>(t);
}
json::Result<CreateSandboxPoolRequest> parse_create_pool_request(std::string_view t) {
  auto wire = json::read<UpdateSandboxPoolRequest>(t);
  if (!wire) return std::unexpected(std::move(wire.error()));
  CreateSandboxPoolRequest r;
  r.image = std::move(wire->image);
  r.resources = std::move(wire->resources);
  r.timeout_secs = wire->timeout_secs;
  r.entrypoint = std::move(wire->entrypoint);
  r.max_containers = wire->max_containers;
  r.warm_containers = wire->warm_containers;
  // A creation has no use for null: it is the same as leaving the key out.
  if (wire->network && *wire->network) r.network = std::move(**wire->network);
  return r;
}

std::string invalid_payload_message(const json::Error& error) {
  return "invalid JSON payload: " + error.text();
}

json::Result<SandboxLogLevel> parse_sandbox_log_level(std::string_view text) {
  for (std::size_t i = 0; i < kSandboxLogLevelNames.size(); ++i)
    if (kSandboxLogLevelNames[i] == text) return static_cast<SandboxLogLevel>(i);
  return std::unexpected(json::Error{
      json::detail::unknown_variant(text, kSandboxLogLevelNames.data(),
                                    kSandboxLogLevelNames.size()),
      0, 0});
}

}  // namespace cloud::sdk

namespace cloud::json {

// "archived_at" is taken at once; every other member is set aside and then
// read as the sandbox, so the sandbox's own rules apply unchanged.
bool Codec<sdk::ArchivedSandboxInfo>::read(TextReader& s, sdk::ArchivedSandboxInfo& v) {
  if (s.peek() != '{') return s.invalid_type(sdk::describe_expected_archived_sandbox_info);
  if (!s.enter()) return false;
  Value kept{Object(ObjectOrder::Insertion)};
  bool seen = false;
  bool ok = true;
  bool first = true;
  std::string scratch;
  std::string_view key;
  for (;;) {
    int r = s.next_key(first, key, scratch);
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    if (key == "archived_at") {
      if (seen) {
        ok = s.fail_bare(detail::duplicate_field("archived_at"));
        break;
      }
      seen = true;
      if (!s.colon()) {
        ok = false;
        break;
      }
      if (!Codec<std::uint64_t>::read(s, v.archived_at)) {
        s.trail.push_back(PathSegment::of_key("archived_at"));
        ok = false;
        break;
      }
      continue;
    }
    std::string k(key);
    if (!s.colon()) {
      ok = false;
      break;
    }
    if (!s.value_tree(kept.as_object().append(std::move(k)))) {
      ok = false;
      break;
    }
  }
  if (ok && !seen) ok = s.fail_bare(detail::missing_field("archived_at"));
  if (ok) {
    ValueReader inner(kept);
    if (!Codec<sdk::SandboxInfo>::read(inner, v.sandbox)) {
      s.err = std::move(inner.err);
      s.trail = std::move(inner.trail);
      ok = false;
    }
  }
  s.leave();
  if (!ok) {
    s.end_object(true);
    s.fix_position();
    return false;
  }
  return s.end_object();
}

bool Codec<sdk::ArchivedSandboxInfo>::read(ValueReader& s, sdk::ArchivedSandboxInfo& v) {
  if (!s.cur->is_object()) return s.invalid_type(sdk::describe_expected_archived_sandbox_info);
  const Value* self = s.cur;
  Value rest{Object(ObjectOrder::Insertion)};
  bool seen = false;
  for (const auto& [k, e] : self->as_object()) {
    if (k != "archived_at") {
      rest.as_object().append(k) = e;
      continue;
    }
    if (seen) return s.fail_bare(detail::duplicate_field("archived_at"));
    seen = true;
    s.cur = &e;
    if (!Codec<std::uint64_t>::read(s, v.archived_at)) {
      s.trail.push_back(PathSegment::of_key("archived_at"));
      return false;
    }
  }
  s.cur = self;
  if (!seen) return s.fail_bare(detail::missing_field("archived_at"));
  ValueReader inner(rest);
  if (!Codec<sdk::SandboxInfo>::read(inner, v.sandbox)) {
    s.err = std::move(inner.err);
    s.trail = std::move(inner.trail);
    return false;
  }
  return true;
}

}  // namespace cloud::json
