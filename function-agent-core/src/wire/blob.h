// Durable blob references and the transfer rights the Function Service hands
// out: a read plan for one blob, an upload plan for an attempt's output.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "foundation/json/record.h"

namespace cloud::agent {

// Names a blob and describes its content but carries no right to fetch it; that comes separately
// as an AgentReadPlan. Because the digest is compared as text, "ab" and "AB" make two references
// unequal.
struct BlobReference {
  std::string uri;
  std::uint64_t size_bytes = 0;
  std::string sha256;  // lower-case hex as the service names it; compared as text
  bool operator==(const BlobReference&) const = default;
};

// Describes one HTTP request: where to send it, with which method and headers, and the time up to
// which the plan holds. It does not say which blob it belongs to, so keep it beside its
// BlobReference, as AgentInput does.
struct AgentReadPlan {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;  // by name; a repeated name keeps its last value
  std::uint64_t expires_at_ms = 0;
  bool operator==(const AgentReadPlan&) const = default;
};

// The number is stored with the part and is not derived from its place in the vector, so
// reordering the parts does not change which URL belongs to which number.
struct AgentUploadPart {
  std::uint32_t part_number = 0;
  std::string url;
  bool operator==(const AgentUploadPart&) const = default;
};

// Has no members, so any two are equal. As the first alternative of AgentUploadPlan it is also
// what a default-constructed plan holds: a plan that was never filled looks like one with nothing
// to send.
struct UploadCommitted {
  bool operator==(const UploadCommitted&) const = default;
};
// Has the same members as AgentReadPlan but is a type of its own, so a right to read cannot be
// passed where a right to upload is expected.
struct UploadSinglePut {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::uint64_t expires_at_ms = 0;
  bool operator==(const UploadSinglePut&) const = default;
};
// Has one part size and one expiry for the whole list, and a URL for each part. Unlike
// UploadSinglePut it carries no method and no headers.
struct UploadMultipart {
  std::uint64_t part_size_bytes = 0;
  std::vector<AgentUploadPart> parts;
  std::uint64_t expires_at_ms = 0;
  bool operator==(const UploadMultipart&) const = default;
};
using AgentUploadPlan = std::variant<UploadCommitted, UploadSinglePut, UploadMultipart>;

}  // namespace cloud::agent

namespace cloud::json {

// None of the three keys is defaulted or omitted, so a zero size is written as 0 and not dropped.
template <>
struct Record<agent::BlobReference> {
  static constexpr std::string_view name = "struct BlobReference";
  static constexpr auto fields = std::tuple{
      field<&agent::BlobReference::uri>("uri"),
      field<&agent::BlobReference::size_bytes>("size_bytes"),
      field<&agent::BlobReference::sha256>("sha256"),
  };
};

// Just the headers may be missing; an empty map is not written back.
template <>
struct Record<agent::AgentReadPlan> {
  static constexpr std::string_view name = "struct AgentReadPlan";
  static constexpr auto fields = std::tuple{
      field<&agent::AgentReadPlan::url>("url"),
      field<&agent::AgentReadPlan::method>("method"),
      field<&agent::AgentReadPlan::headers>("headers").defaulted().omit_if_empty(),
      field<&agent::AgentReadPlan::expires_at_ms>("expires_at_ms"),
  };
};

// Both keys are plain fields, with no default and no omit rule.
template <>
struct Record<agent::AgentUploadPart> {
  static constexpr std::string_view name = "struct AgentUploadPart";
  static constexpr auto fields = std::tuple{
      field<&agent::AgentUploadPart::part_number>("part_number"),
      field<&agent::AgentUploadPart::url>("url"),
  };
};

// Nothing to send: whatever else the plan carries is ignored.
template <>
struct Record<agent::UploadCommitted> {
  static constexpr std::string_view name = "unit variant AgentUploadPlan::Committed";
  // Set for this unit variant alone; the unit variants in call_results.h do not have it.
  static constexpr bool ignore_extra_elements = true;
  static constexpr auto fields = std::tuple{};
};

// Follows the same rules as the read plan: headers may be missing, the rest has no default.
template <>
struct Record<agent::UploadSinglePut> {
  static constexpr std::string_view name = "struct variant AgentUploadPlan::SinglePut";
  static constexpr auto fields = std::tuple{
      field<&agent::UploadSinglePut::url>("url"),
      field<&agent::UploadSinglePut::method>("method"),
      field<&agent::UploadSinglePut::headers>("headers").defaulted().omit_if_empty(),
      field<&agent::UploadSinglePut::expires_at_ms>("expires_at_ms"),
  };
};

// An empty "parts" list has no omit rule, so it stays visible as an empty list.
template <>
struct Record<agent::UploadMultipart> {
  static constexpr std::string_view name = "struct variant AgentUploadPlan::Multipart";
  static constexpr auto fields = std::tuple{
      field<&agent::UploadMultipart::part_size_bytes>("part_size_bytes"),
      field<&agent::UploadMultipart::parts>("parts"),
      field<&agent::UploadMultipart::expires_at_ms>("expires_at_ms"),
  };
};

// The names stand in the order of the variant's alternatives: index 0 is UploadCommitted and
// "committed", index 2 is UploadMultipart and "multipart". Change both orders together, or a plan
// gets the name of another kind.
template <>
struct Tagged<agent::AgentUploadPlan> {
  static constexpr std::string_view name = "internally tagged enum AgentUploadPlan";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> variants = {"committed", "single_put",
                                                               "multipart"};
};

}  // namespace cloud::json
