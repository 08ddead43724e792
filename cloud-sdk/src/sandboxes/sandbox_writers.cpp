#include "sandboxes/sandbox_writers.h"

namespace cloud::sdk {

namespace {

using json::Object;
using json::ObjectOrder;
using json::Value;
using json::Writer;

void opt_string(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  w.string_or_null(v);
}

void opt_value(Writer& w, std::string_view key, const std::optional<AnyJson>& v) {
  w.key(key);
  if (v)
    w.value(v->value);
  else
    w.null();
}

void opt_i64(Writer& w, std::string_view key, const std::optional<std::int64_t>& v) {
  w.key(key);
  if (v)
    w.i64(*v);
  else
    w.null();
}

void opt_u64(Writer& w, std::string_view key, const std::optional<std::uint64_t>& v) {
  w.key(key);
  if (v)
    w.u64(*v);
  else
    w.null();
}

// Leaves the member out when absent.
void present_string(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}

void strings(Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void opt_strings(Writer& w, std::string_view key,
                 const std::optional<std::vector<std::string>>& v) {
  w.key(key);
  if (v)
    strings(w, *v);
  else
    w.null();
}

Value string_array(const std::vector<std::string>& list) {
  Value::Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return Value(std::move(a));
}

Value opt_to_value(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
template <class I>
Value opt_int_value(const std::optional<I>& v) {
  return v ? Value(*v) : Value();
}
Value opt_json(const std::optional<AnyJson>& v) { return v ? v->value : Value(); }


}  // namespace

// ---- pieces ----

void serialize_file_system_mount(Writer& w, const FileSystemMount& m) {
  w.begin_object();
  w.key("file_system_id");
  w.string(m.file_system_id);
  w.key("mount_path");
  w.string(m.mount_path);
  if (m.read_only) {
    w.key("read_only");
    w.boolean(true);
  }
  if (m.prefetch) {
    w.key("prefetch");
    w.boolean(true);
  }
  present_string(w, "snapshot_id", m.snapshot_id);
  present_string(w, "owner", m.owner);
  w.end_object();
}

void write_file_systems(Writer& w, std::span<const FileSystemMount> mounts) {
  w.begin_array();
  for (const auto& m : mounts) serialize_file_system_mount(w, m);
  w.end_array();
}

void write_create_sandbox_resources(Writer& w, const CreateSandboxResources& r) {
  w.begin_object();
  if (r.cpus != -1.0) {
    w.key("cpus");
    w.f64(r.cpus);
  }
  if (r.memory_mb != -1) {
    w.key("memory_mb");
    w.i64(r.memory_mb);
  }
  if (r.disk_mb) {
    w.key("disk_mb");
    w.u64(*r.disk_mb);
  }
  if (r.gpus) {
    w.key("gpus");
    w.begin_array();
    for (const auto& g : *r.gpus) {
      w.begin_object();
      w.key("count");
      w.u64(g.count);
      w.key("model");
      w.string(g.model);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

void write_container_resources(Writer& w, const ContainerResourcesInfo& r) {
  w.begin_object();
  w.key("cpus");
  w.f64(r.cpus);
  w.key("memory_mb");
  w.i64(r.memory_mb);
  w.key("disk_mb");
  w.i64(r.disk_mb);
  w.end_object();
}

void serialize_network_policy(Writer& w, const NetworkConfig& n) {
  w.begin_object();
  w.key("allow_internet_access");
  w.boolean(n.allow_internet_access);
  w.key("allow_out");
  strings(w, n.allow_out);
  w.key("deny_out");
  strings(w, n.deny_out);
  w.end_object();
}

void serialize_exposed_ports(Writer& w, const std::optional<std::vector<std::uint16_t>>& p) {
  w.key("exposed_ports");
  if (!p) {
    w.null();
    return;
  }
  w.begin_array();
  for (auto port : *p) w.u64(port);
  w.end_array();
}

void serialize_snapshot_type(Writer& w, std::optional<SnapshotType> t) {
  w.key("snapshot_type");
  if (t)
    w.string(snapshot_type_text(*t));
  else
    w.null();
}

void serialize_entrypoint_value(Object& obj,
                                const std::optional<std::vector<std::string>>& entrypoint) {
  obj.insert("entrypoint", entrypoint ? string_array(*entrypoint) : Value());
}

Value file_system_mount_to_value(const FileSystemMount& m) {
  Object o(ObjectOrder::Sorted);
  o.insert("file_system_id", Value(m.file_system_id));
  o.insert("mount_path", Value(m.mount_path));
  if (m.read_only) o.insert("read_only", Value(true));
  if (m.prefetch) o.insert("prefetch", Value(true));
  if (m.snapshot_id) o.insert("snapshot_id", Value(*m.snapshot_id));
  if (m.owner) o.insert("owner", Value(*m.owner));
  return Value(std::move(o));
}

Value container_resources_to_value(const ContainerResourcesInfo& r) {
  Object o(ObjectOrder::Sorted);
  o.insert("cpus", Value(r.cpus));
  o.insert("memory_mb", Value(r.memory_mb));
  o.insert("disk_mb", Value(r.disk_mb));
  return Value(std::move(o));
}

Value network_config_to_value(const NetworkConfig& n) {
  Object o(ObjectOrder::Sorted);
  o.insert("allow_internet_access", Value(n.allow_internet_access));
  o.insert("allow_out", string_array(n.allow_out));
  o.insert("deny_out", string_array(n.deny_out));
  return Value(std::move(o));
}

// ---- sandboxes ----

void append_sandbox_info_members(Writer& w, const SandboxInfo& s) {
  w.key("sandbox_id");
  w.string(s.sandbox_id);
  w.key("namespace");
  w.string(s.namespace_);
  w.key("status");
  w.string(s.status);
  opt_string(w, "image", s.image);
  w.key("resources");
  write_container_resources(w, s.resources);
  opt_i64(w, "timeout_secs", s.timeout_secs);
  opt_strings(w, "entrypoint", s.entrypoint);
  w.key("network_policy");
  if (s.network_policy)
    serialize_network_policy(w, *s.network_policy);
  else
    w.null();
  opt_string(w, "pool_id", s.pool_id);
  opt_string(w, "outcome", s.outcome);
  opt_string(w, "termination_reason", s.termination_reason);
  opt_value(w, "error_details", s.error_details);
  opt_string(w, "pending_reason", s.pending_reason);
  opt_value(w, "created_at", s.created_at);
  opt_value(w, "terminated_at", s.terminated_at);
  opt_string(w, "name", s.name);
  opt_string(w, "routing_hint", s.routing_hint);
  w.key("allow_unauthenticated_access");
  w.boolean(s.allow_unauthenticated_access);
  serialize_exposed_ports(w, s.exposed_ports);
  opt_string(w, "ingress_endpoint", s.ingress_endpoint);
  opt_string(w, "sandbox_url", s.sandbox_url);
  w.key("file_systems");
  write_file_systems(w, s.file_systems);
}

std::string sandbox_info_to_json(const SandboxInfo& s) {
  std::string out;
  out.reserve(1024);  // a typical record, written without regrowing
  Writer w(out);
  w.begin_object();
  append_sandbox_info_members(w, s);
  w.end_object();
  return out;
}

Value sandbox_info_to_value(std::span<const SandboxInfo> list) {
  Value::Array items;
  items.reserve(list.size());
  for (const auto& s : list) {
    Object o(ObjectOrder::Sorted);
    o.insert("sandbox_id", Value(s.sandbox_id));
    o.insert("namespace", Value(s.namespace_));
    o.insert("status", Value(s.status));
    o.insert("image", opt_to_value(s.image));
    o.insert("resources", container_resources_to_value(s.resources));
    o.insert("timeout_secs", opt_int_value(s.timeout_secs));
    serialize_entrypoint_value(o, s.entrypoint);
    o.insert("network_policy", s.network_policy ? network_config_to_value(*s.network_policy)
                                                : Value());
    o.insert("pool_id", opt_to_value(s.pool_id));
    o.insert("outcome", opt_to_value(s.outcome));
    o.insert("termination_reason", opt_to_value(s.termination_reason));
    o.insert("error_details", opt_json(s.error_details));
    o.insert("pending_reason", opt_to_value(s.pending_reason));
    o.insert("created_at", opt_json(s.created_at));
    o.insert("terminated_at", opt_json(s.terminated_at));
    o.insert("name", opt_to_value(s.name));
    o.insert("routing_hint", opt_to_value(s.routing_hint));
    o.insert("allow_unauthenticated_access", Value(s.allow_unauthenticated_access));
    if (s.exposed_ports) {
      Value::Array ports;
      for (auto p : *s.exposed_ports) ports.emplace_back(p);
      o.insert("exposed_ports", Value(std::move(ports)));
    } else {
      o.insert("exposed_ports", Value());
    }
    o.insert("ingress_endpoint", opt_to_value(s.ingress_endpoint));
    o.insert("sandbox_url", opt_to_value(s.sandbox_url));
    Value::Array mounts;
    for (const auto& m : s.file_systems) mounts.push_back(file_system_mount_to_value(m));
    o.insert("file_systems", Value(std::move(mounts)));
    items.emplace_back(std::move(o));
  }
  return Value(std::move(items));
}

void archived_sandbox_to_json(std::string& out, const ArchivedSandboxInfo& a) {
  Writer w(out);
  w.begin_object();
  append_sandbox_info_members(w, a.sandbox);
  w.key("archived_at");
  w.u64(a.archived_at);
  w.end_object();
}

std::string archived_sandbox_to_json(const ArchivedSandboxInfo& a) {
  std::string out;
  archived_sandbox_to_json(out, a);
  return out;
}

std::string archived_sandboxes_page_to_json(const ListArchivedSandboxesResponse& page) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("sandboxes");
  w.begin_array();
  for (const auto& a : page.sandboxes) {
    w.begin_object();
    append_sandbox_info_members(w, a.sandbox);
    w.key("archived_at");
    w.u64(a.archived_at);
    w.end_object();
  }
  w.end_array();
  opt_string(w, "prev_cursor", page.prev_cursor);
  opt_string(w, "next_cursor", page.next_cursor);
  w.end_object();
  return out;
}

// ---- answers ----

namespace {
void write_create_response(Writer& w, const CreateSandboxResponse& r) {
  w.begin_object();
  w.key("sandbox_id");
  w.string(r.sandbox_id);
  w.key("status");
  w.string(r.status);
  present_string(w, "reason", r.reason);
  present_string(w, "routing_hint", r.routing_hint);
  present_string(w, "ingress_endpoint", r.ingress_endpoint);
  present_string(w, "sandbox_url", r.sandbox_url);
  present_string(w, "name", r.name);
  present_string(w, "termination_reason", r.termination_reason);
  if (r.error_details) {
    w.key("error_details");
    w.value(r.error_details->value);
  }
  w.end_object();
}
}  // namespace

std::string create_sandbox_response_to_json(const CreateSandboxResponse& r) {
  std::string out;
  Writer w(out);
  write_create_response(w, r);
  return out;
}

std::string sandbox_accepted_to_json(const SandboxAccepted& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("sandbox_id");
  w.string(r.sandbox_id);
  present_string(w, "name", r.name);
  w.key("state");
  w.string(r.state);
  present_string(w, "pending_reason", r.pending_reason);
  present_string(w, "routing_hint", r.routing_hint);
  present_string(w, "ingress_endpoint", r.ingress_endpoint);
  present_string(w, "sandbox_url", r.sandbox_url);
  present_string(w, "reason", r.reason);
  present_string(w, "termination_reason", r.termination_reason);
  if (r.error_details) {
    w.key("error_details");
    w.value(r.error_details->value);
  }
  w.end_object();
  return out;
}

std::string copy_sandbox_response_to_json(const CopySandboxResponse& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("source_sandbox_id");
  w.string(r.source_sandbox_id);
  w.key("sandboxes");
  w.begin_array();
  for (const auto& s : r.sandboxes) write_create_response(w, s);
  w.end_array();
  w.end_object();
  return out;
}

// ---- snapshots ----

std::string_view snapshot_type_text(SnapshotType t) noexcept {
  return t == SnapshotType::Memory ? "memory" : "filesystem";
}

std::optional<SnapshotType> parse_snapshot_type(std::string_view text) noexcept {
  if (text == "memory") return SnapshotType::Memory;
  if (text == "filesystem") return SnapshotType::Filesystem;
  return std::nullopt;
}

std::string snapshot_info_to_json(const SnapshotInfo& s) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("snapshot_id");
  w.string(s.snapshot_id);
  w.key("namespace");
  w.string(s.namespace_);
  w.key("sandbox_id");
  w.string(s.sandbox_id);
  opt_string(w, "base_image", s.base_image);
  w.key("status");
  w.string(s.status);
  opt_string(w, "error", s.error);
  opt_string(w, "snapshot_uri", s.snapshot_uri);
  opt_string(w, "snapshot_format_version", s.snapshot_format_version);
  opt_i64(w, "size_bytes", s.size_bytes);
  opt_u64(w, "rootfs_disk_bytes", s.rootfs_disk_bytes);
  serialize_snapshot_type(w, s.snapshot_type);
  opt_value(w, "created_at", s.created_at);
  w.end_object();
  return out;
}

Value snapshot_info_to_value(std::span<const SnapshotInfo> list) {
  Value::Array items;
  for (const auto& s : list) {
    Object o(ObjectOrder::Sorted);
    o.insert("snapshot_id", Value(s.snapshot_id));
    o.insert("namespace", Value(s.namespace_));
    o.insert("sandbox_id", Value(s.sandbox_id));
    o.insert("base_image", opt_to_value(s.base_image));
    o.insert("status", Value(s.status));
    o.insert("error", opt_to_value(s.error));
    o.insert("snapshot_uri", opt_to_value(s.snapshot_uri));
    o.insert("snapshot_format_version", opt_to_value(s.snapshot_format_version));
    o.insert("size_bytes", opt_int_value(s.size_bytes));
    o.insert("rootfs_disk_bytes", opt_int_value(s.rootfs_disk_bytes));
    o.insert("snapshot_type",
             s.snapshot_type ? Value(snapshot_type_text(*s.snapshot_type)) : Value());
    o.insert("created_at", opt_json(s.created_at));
    items.emplace_back(std::move(o));
  }
  return Value(std::move(items));
}

std::string create_snapshot_response_to_json(const CreateSnapshotResponse& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("snapshot_id");
  w.string(r.snapshot_id);
  w.key("status");
  w.string(r.status);
  w.end_object();
  return out;
}

// ---- logs ----

std::string uuid_text(const std::array<std::uint8_t, 16>& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid[i] >> 4];
    out += kHex[uuid[i] & 0xF];
  }
  return out;
}

std::string sandbox_logs_response_to_json(const SandboxLogsResponse& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("logs");
  w.begin_array();
  for (const auto& l : r.logs) {
    w.begin_object();
    w.key("timestamp");
    w.u64(l.timestamp);
    w.key("uuid");
    w.string(uuid_text(l.uuid));
    w.key("namespace");
    w.string(l.namespace_);
    w.key("application");
    w.string(l.application);
    opt_string(w, "sandboxId", l.sandbox_id);
    w.key("resourceAttributes");
    w.begin_array();
    for (const auto& [name, value] : l.resource_attributes) {
      w.begin_array();
      w.string(name);
      w.string(value);
      w.end_array();
    }
    w.end_array();
    w.key("body");
    w.string(l.body);
    w.key("logAttributes");
    w.string(l.log_attributes);
    w.key("allocations");
    strings(w, l.allocations);
    w.key("functionRuns");
    strings(w, l.function_runs);
    w.key("level");
    if (l.level)
      w.i64(*l.level);
    else
      w.null();
    w.key("retention");
    if (l.retention)
      w.i64(*l.retention);
    else
      w.null();
    w.end_object();
  }
  w.end_array();
  present_string(w, "nextToken", r.next_token);
  w.end_object();
  return out;
}

std::string sandbox_log_processes_to_json(const SandboxProcessLogFiltersResponse& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("processes");
  w.begin_array();
  for (const auto& p : r.processes) {
    w.begin_object();
    w.key("processId");
    w.string(p.process_id);
    w.key("processPid");
    w.string(p.process_pid);
    w.key("processCommand");
    w.string(p.process_command);
    w.key("processManagedId");
    w.string(p.process_managed_id);
    w.key("processManagedName");
    w.string(p.process_managed_name);
    w.key("firstSeen");
    w.i64(p.first_seen);
    w.key("lastSeen");
    w.i64(p.last_seen);
    w.key("logCount");
    w.u64(p.log_count);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// ---- pools ----

std::string sandbox_pool_info_to_json(const SandboxPoolInfo& p) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("pool_id");
  w.string(p.pool_id);
  w.key("namespace");
  w.string(p.namespace_);
  w.key("image");
  w.string(p.image);
  w.key("resources");
  write_container_resources(w, p.resources);
  w.key("timeout_secs");
  w.i64(p.timeout_secs);
  opt_strings(w, "entrypoint", p.entrypoint);
  opt_i64(w, "max_containers", p.max_containers);
  opt_i64(w, "warm_containers", p.warm_containers);
  w.key("network_policy");
  if (p.network_policy)
    serialize_network_policy(w, *p.network_policy);
  else
    w.null();
  w.key("containers");
  if (p.containers) {
    w.begin_array();
    for (const auto& c : *p.containers) {
      w.begin_object();
      w.key("id");
      w.string(c.id);
      w.key("state");
      w.string(c.state);
      opt_string(w, "sandbox_id", c.sandbox_id);
      w.key("executor_id");
      w.string(c.executor_id);
      w.end_object();
    }
    w.end_array();
  } else {
    w.null();
  }
  opt_value(w, "created_at", p.created_at);
  opt_value(w, "updated_at", p.updated_at);
  w.end_object();
  return out;
}

Value sandbox_pool_info_to_value(std::span<const SandboxPoolInfo> list) {
  Value::Array items;
  for (const auto& p : list) {
    Object o(ObjectOrder::Sorted);
    o.insert("pool_id", Value(p.pool_id));
    o.insert("namespace", Value(p.namespace_));
    o.insert("image", Value(p.image));
    o.insert("resources", container_resources_to_value(p.resources));
    o.insert("timeout_secs", Value(p.timeout_secs));
    serialize_entrypoint_value(o, p.entrypoint);
    o.insert("max_containers", opt_int_value(p.max_containers));
    o.insert("warm_containers", opt_int_value(p.warm_containers));
    o.insert("network_policy", p.network_policy ? network_config_to_value(*p.network_policy)
                                                : Value());
    if (p.containers) {
      Value::Array cs;
      for (const auto& c : *p.containers) {
        Object co(ObjectOrder::Sorted);
        co.insert("id", Value(c.id));
        co.insert("state", Value(c.state));
        co.insert("sandbox_id", opt_to_value(c.sandbox_id));
        co.insert("executor_id", Value(c.executor_id));
        cs.emplace_back(std::move(co));
      }
      o.insert("containers", Value(std::move(cs)));
    } else {
      o.insert("containers", Value());
    }
    o.insert("created_at", opt_json(p.created_at));
    o.insert("updated_at", opt_json(p.updated_at));
    items.emplace_back(std::move(o));
  }
  return Value(std::move(items));
}

std::string create_sandbox_pool_response_to_json(const CreateSandboxPoolResponse& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("pool_id");
  w.string(r.pool_id);
  w.key("namespace");
  w.string(r.namespace_);
  w.end_object();
  return out;
}

// ---- request bodies ----

std::string create_sandbox_body(const CreateSandboxRequest& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  present_string(w, "image", r.image);
  if (r.resources.any_set()) {
    w.key("resources");
    write_create_sandbox_resources(w, r.resources);
  }
  if (r.timeout_secs) {
    w.key("timeout_secs");
    w.i64(*r.timeout_secs);
  }
  if (r.entrypoint) {
    w.key("entrypoint");
    strings(w, *r.entrypoint);
  }
  if (r.network) {
    w.key("network");
    serialize_network_policy(w, *r.network);
  }
  present_string(w, "snapshot_id", r.snapshot_id);
  present_string(w, "name", r.name);
  if (!r.file_systems.empty()) {
    w.key("file_systems");
    write_file_systems(w, r.file_systems);
  }
  if (r.wait) {
    w.key("wait");
    w.boolean(*r.wait);
  }
  if (r.max_pending_secs) {
    w.key("max_pending_secs");
    w.u64(*r.max_pending_secs);
  }
  w.end_object();
  return out;
}

std::string update_sandbox_body(const UpdateSandboxRequest& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  present_string(w, "name", r.name);
  if (r.allow_unauthenticated_access) {
    w.key("allow_unauthenticated_access");
    w.boolean(*r.allow_unauthenticated_access);
  }
  if (r.exposed_ports) serialize_exposed_ports(w, r.exposed_ports);
  if (r.network) {
    w.key("network");
    if (*r.network)
      serialize_network_policy(w, **r.network);
    else
      w.null();
  }
  w.end_object();
  return out;
}

std::string claim_sandbox_body(const ClaimSandboxRequest& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  if (!r.file_systems.empty()) {
    w.key("file_systems");
    write_file_systems(w, r.file_systems);
  }
  w.end_object();
  return out;
}

namespace {
template <class Req>
void pool_body_common(Writer& w, const Req& r) {
  present_string(w, "image", r.image);
  w.key("resources");
  write_create_sandbox_resources(w, r.resources);
  w.key("timeout_secs");
  w.i64(r.timeout_secs);
  if (r.entrypoint) {
    w.key("entrypoint");
    strings(w, *r.entrypoint);
  }
  if (r.max_containers) {
    w.key("max_containers");
    w.i64(*r.max_containers);
  }
  if (r.warm_containers) {
    w.key("warm_containers");
    w.i64(*r.warm_containers);
  }
}
}  // namespace

std::string create_pool_body(const CreateSandboxPoolRequest& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  pool_body_common(w, r);
  if (r.network) {
    w.key("network");
    serialize_network_policy(w, *r.network);
  }
  w.end_object();
  return out;
}

std::string update_pool_body(const UpdateSandboxPoolRequest& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  pool_body_common(w, r);
  if (r.network) {
    w.key("network");
    if (*r.network)
      serialize_network_policy(w, **r.network);
    else
      w.null();
  }
  w.end_object();
  return out;
}

std::string snapshot_body(SnapshotType t) {
  std::string out;
  Writer w(out);
  w.begin_object();
  serialize_snapshot_type(w, t);
  w.end_object();
  return out;
}

std::string detach_file_system_body(std::string_view mount_path) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("mount_path");
  w.string(mount_path);
  w.end_object();
  return out;
}

}  // namespace cloud::sdk
