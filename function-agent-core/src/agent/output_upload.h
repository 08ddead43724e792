// Uploading one completed function output: announced to the Function
// Service, moved as its plan says (not at all, one PUT, numbered parts, or a
// local file), then committed and checked against the local blob.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "agent/function_service.h"
#include "transfer/download.h"
#include "wire/blob.h"
#include "wire/heartbeat.h"

namespace cloud::agent {

struct PrepareWriteRequest {
  std::string incarnation;
  std::uint64_t fence_token = 0;
  std::uint64_t size_bytes = 0;
  std::string sha256;
};

struct PrepareWriteResponse {
  std::string write_id;
  BlobReference blob;
  AgentUploadPlan upload;
};

struct CommitWriteRequest {
  std::string incarnation;
  std::uint64_t fence_token = 0;
  std::vector<std::string> part_etags;
};

struct FunctionOutput {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::string output_base64;
  std::string metadata_base64;
  std::string content_type;
};

// The uploaded result, or the error chain under this Part's messages.
// Nothing is retried and nothing is undone after a failure.
http::awaitable<std::expected<UploadedValueResult, AgentError>> upload_function_output(
    const FunctionServiceClient& service, const ObjectTransferClient& transfer, std::string agent_id,
    std::string incarnation, FunctionOutput output);

// What the upload task reports: the result, or "persist function output: "
// and the whole error chain.
std::variant<UploadedValueResult, std::string> upload_report(std::expected<UploadedValueResult, AgentError> outcome);

}  // namespace cloud::agent

namespace cloud::json {

template <>
struct Record<agent::PrepareWriteRequest> {
  static constexpr std::string_view name = "struct PrepareWriteRequest";
  static constexpr auto fields = std::tuple{
      field<&agent::PrepareWriteRequest::incarnation>("incarnation"),
      field<&agent::PrepareWriteRequest::fence_token>("fence_token"),
      field<&agent::PrepareWriteRequest::size_bytes>("size_bytes"),
      field<&agent::PrepareWriteRequest::sha256>("sha256"),
  };
};

template <>
struct Record<agent::PrepareWriteResponse> {
  static constexpr std::string_view name = "struct PrepareWriteResponse";
  static constexpr auto fields = std::tuple{
      field<&agent::PrepareWriteResponse::write_id>("write_id"),
      field<&agent::PrepareWriteResponse::blob>("blob"),
      field<&agent::PrepareWriteResponse::upload>("upload"),
  };
};

template <>
struct Record<agent::CommitWriteRequest> {
  static constexpr std::string_view name = "struct CommitWriteRequest";
  static constexpr auto fields = std::tuple{
      field<&agent::CommitWriteRequest::incarnation>("incarnation"),
      field<&agent::CommitWriteRequest::fence_token>("fence_token"),
      field<&agent::CommitWriteRequest::part_etags>("part_etags"),
  };
};

}  // namespace cloud::json
