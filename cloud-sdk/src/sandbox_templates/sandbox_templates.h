#pragma once
// Registered sandbox images (templates) of the platform's template service,
// and their lookup by name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/client_error.h"
#include "foundation/json/error.h"
#include "foundation/runtime/runtime.h"
#include "core/http_transport.h"

namespace cloud::sdk {

struct SandboxTemplate {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> snapshot_sandbox_id;
  std::optional<std::string> snapshot_uri;
  std::optional<std::string> snapshot_format_version;
  std::optional<std::uint64_t> snapshot_size_bytes;
  std::optional<std::uint64_t> rootfs_disk_bytes;
  std::optional<std::string> rootfs_node_kind;
  std::optional<bool> public_;
  bool operator==(const SandboxTemplate&) const = default;
};

struct Pagination {
  std::optional<std::string> next;
  bool operator==(const Pagination&) const = default;
};

// One page of the template listing.
struct SandboxTemplatePage {
  std::vector<SandboxTemplate> items;
  std::optional<Pagination> pagination;
};

std::expected<SandboxTemplate, json::PathError> deserialize_sandbox_template(std::string_view text);
std::expected<SandboxTemplatePage, json::PathError> deserialize_sandbox_template_page(
    std::string_view text);
// All ten keys in field order, null for an absent value.
std::string sandbox_template_to_json(const SandboxTemplate& t);

using TemplateScope = std::pair<std::string, std::string>;  // organization id, project id

// The template registered under `name`, or none when the platform answers 404.
rt::awaitable<Result<std::optional<SandboxTemplate>>> sandbox_templates_find_by_name(
    HttpTransport transport, std::optional<TemplateScope> scope, std::string name);

// The request path of the lookup, every id and the name one encoded segment.
std::string sandbox_template_lookup_path(const std::optional<TemplateScope>& scope,
                                         std::string_view name);

// The templates of a scope: "/platform/v1/organizations/{}/projects/{}/sandbox-templates"
// (each id one encoded segment), or the token-scoped "/platform/v1/sandbox-templates".
std::string sandbox_templates_path(const std::optional<TemplateScope>& scope);

// The request path of the page that a listing's non-empty "next" names: the
// path and query of an absolute URL ("/" when it has no path), a path as it
// stands, or a bare token after "/". Scheme, host and port are dropped, so
// the page comes from the client's own API URL.
std::string next_page_path(std::string_view next);

// Every template of the scope, page after page from "{base}?pageSize=100"
// until a page names no next one. A failure of any page ends the listing; a
// "next" already followed once is a Client error rather than an endless loop.
rt::awaitable<Result<std::vector<SandboxTemplate>>> sandbox_templates_list(
    HttpTransport transport, std::optional<TemplateScope> scope);

}  // namespace cloud::sdk
