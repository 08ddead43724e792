/*
 * Builds request paths for registered templates, fetches them over HTTP and decodes the answers
 * through the Record tables into structs. An optional organization and project pair picks the base
 * path, which the listing and the lookup by name both extend. The listing loops page by page,
 * turning each "next" into a new path and remembering the values it has followed. The lookup makes
 * a single GET and turns a 404 into an empty optional, while other failures go back to the caller
 * as errors.
 */
#include "sandbox_templates/sandbox_templates.h"

#include <iterator>
#include <unordered_set>

#include "core/client.h"
#include "foundation/json/record.h"
#include "foundation/url/url.h"

namespace cloud::json {

// Pairs a member with its JSON key; the two differ where C++ naming demands it, as public_ does
// because "public" is a keyword.
#define CLOUD_F(m, key) json::field<&sdk::SandboxTemplate::m>(key)
template <>
struct Record<sdk::SandboxTemplate> {
  static constexpr std::string_view name = "struct SandboxTemplate";
  static constexpr auto fields = std::tuple{
      CLOUD_F(id, "id"),
      CLOUD_F(name, "name"),
      CLOUD_F(snapshot_id, "snapshotId"),
      CLOUD_F(snapshot_sandbox_id, "snapshotSandboxId"),
      CLOUD_F(snapshot_uri, "snapshotUri"),
      CLOUD_F(snapshot_format_version, "snapshotFormatVersion"),
      CLOUD_F(snapshot_size_bytes, "snapshotSizeBytes"),
      CLOUD_F(rootfs_disk_bytes, "rootfsDiskBytes"),
      CLOUD_F(rootfs_node_kind, "rootfsNodeKind"),
      CLOUD_F(public_, "public"),
  };
};
#undef CLOUD_F

template <>
struct Record<sdk::Pagination> {
  static constexpr std::string_view name = "struct Pagination";
  static constexpr Form form = Form::ObjectOnly;
  static constexpr auto fields = std::tuple{json::field<&sdk::Pagination::next>("next")};
};

template <>
struct Record<sdk::SandboxTemplatePage> {
  static constexpr std::string_view name = "struct SandboxTemplatePage";
  // A page without "pagination" is a legal last page, which is why sandbox_templates_list tests
  // that member before reading "next".
  static constexpr auto fields = std::tuple{
      json::field<&sdk::SandboxTemplatePage::items>("items").defaulted(),
      json::field<&sdk::SandboxTemplatePage::pagination>("pagination"),
  };
};

}  // namespace cloud::json

namespace cloud::sdk {

std::expected<SandboxTemplate, json::PathError> deserialize_sandbox_template(std::string_view text) {
  return json::read_at_path<SandboxTemplate>(text);
}

std::expected<SandboxTemplatePage, json::PathError> deserialize_sandbox_template_page(
    std::string_view text) {
  return json::read_at_path<SandboxTemplatePage>(text);
}

std::string sandbox_template_to_json(const SandboxTemplate& t) { return json::to_string(t); }

std::string sandbox_templates_path(const std::optional<TemplateScope>& scope) {
  if (!scope) return "/platform/v1/sandbox-templates";
  // Encoding keeps an id from adding segments: an organization "a/b" is written "a%2Fb".
  return "/platform/v1/organizations/" + url::encode_path_segment(scope->first) + "/projects/" +
         url::encode_path_segment(scope->second) + "/sandbox-templates";
}

std::string sandbox_template_lookup_path(const std::optional<TemplateScope>& scope,
                                         std::string_view name) {
  // Appends to the base path, so sandbox_templates_path must stay free of a query; the listing
  // adds its own "?pageSize=100" for that reason.
  return sandbox_templates_path(scope) + "/by-name/" + url::encode_path_segment(name);
}

std::string next_page_path(std::string_view next) {
  if (auto scheme_end = next.find("://"); scheme_end != std::string_view::npos) {
    std::string_view rest = next.substr(scheme_end + 3);
    auto slash = rest.find('/');
    return slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  }
  if (next.starts_with('/')) return std::string(next);
  return "/" + std::string(next);
}

rt::awaitable<Result<std::vector<SandboxTemplate>>> sandbox_templates_list(
    HttpTransport transport, std::optional<TemplateScope> scope) {
  std::vector<SandboxTemplate> templates;
  std::unordered_set<std::string> followed;
  std::string path = sandbox_templates_path(scope) + "?pageSize=100";
  while (true) {
    auto request = transport.request("GET", path);
    request.header("Accept", "application/json");
    // The transport is passed without a move because later pages need it again.
    auto page = co_await send_and_decode_with<SandboxTemplatePage>(
        transport, std::move(request), &deserialize_sandbox_template_page);
    if (!page) co_return std::unexpected(std::move(page.error()));
    auto& items = page->value.items;
    templates.insert(templates.end(), std::make_move_iterator(items.begin()),
                     std::make_move_iterator(items.end()));
    const auto& pagination = page->value.pagination;
    // An empty "next" has to end the loop too, since next_page_path would turn it into "/" and
    // request that.
    if (!pagination || !pagination->next || pagination->next->empty()) break;
    const std::string& next = *pagination->next;
    // The set holds the "next" texts as received, not the paths made from them. With pages naming
    // "p2", "p3" and then "p2" again, the third insert fails and the listing ends in an error,
    // dropping the templates gathered so far.
    if (!followed.insert(next).second)
      co_return std::unexpected(
          ClientError::client("sandbox template listing repeated its next page: " + next));
    // The new path is a string of its own, so it outlives the page that `next` refers into.
    path = next_page_path(next);
  }
  co_return templates;
}

rt::awaitable<Result<std::optional<SandboxTemplate>>> sandbox_templates_find_by_name(
    HttpTransport transport, std::optional<TemplateScope> scope, std::string name) {
  // The request is made before the transport is moved away below; the order matters.
  auto request = transport.request("GET", sandbox_template_lookup_path(scope, name));
  request.header("Accept", "application/json");
  auto found = co_await send_and_decode<SandboxTemplate>(std::move(transport), std::move(request));
  if (found) co_return std::optional<SandboxTemplate>(std::move(found->value));
  if (found.error().server_status() == 404) co_return std::optional<SandboxTemplate>();
  co_return std::unexpected(std::move(found.error()));
}

}  // namespace cloud::sdk
