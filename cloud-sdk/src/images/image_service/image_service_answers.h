#pragma once
// The Image Service's answers as far as a build reads them. Every member is
// Loose: the service adds members freely and a member of another shape is
// taken as not given, so an answer never fails to read, only lacks things.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "foundation/json/record.h"
#include "foundation/json/value.h"
#include "images/image_http.h"

namespace cloud::sdk {

// GET "/names/{name}".
struct ImageNameAnswer {
  Loose<std::string> image_id;
};

struct BuilderResourcesAnswer {
  Loose<double> cpus;  // any JSON number
  Loose<std::uint64_t> memory_mb;
};

// The pre-signed upload of a build's context.
struct UploadCapabilityAnswer {
  Loose<std::uint64_t> max_bytes;
  Loose<std::string> url;
  Loose<std::string> method;
};

// POST "/builds". The upload capability counts as given whatever its shape
// (null too); one that is no object then lacks its url.
struct CreatedBuildAnswer {
  Loose<std::string> build_id;
  Loose<BuilderResourcesAnswer> builder_resources;
  Loose<json::Value> context_upload;
};

// GET "/builds/{id}".
struct BuildStatusAnswer {
  Loose<std::string> status;
  Loose<std::uint64_t> attempt_no;
  Loose<std::string> builder_sandbox_id;
  Loose<std::string> error;
  Loose<std::string> image_id;
};

}  // namespace cloud::sdk

namespace cloud::json {

template <>
struct Record<sdk::ImageNameAnswer> {
  using R = sdk::ImageNameAnswer;
  static constexpr std::string_view name = "struct ImageNameAnswer";
  static constexpr Form form = Form::ObjectOnly;
  static constexpr auto fields = std::tuple{
      json::field<&R::image_id>("image_id").defaulted(),
  };
};

template <>
struct Record<sdk::BuilderResourcesAnswer> {
  using R = sdk::BuilderResourcesAnswer;
  static constexpr std::string_view name = "struct BuilderResourcesAnswer";
  static constexpr Form form = Form::ObjectOnly;
  static constexpr auto fields = std::tuple{
      json::field<&R::cpus>("cpus").defaulted(),
      json::field<&R::memory_mb>("memory_mb").defaulted(),
  };
};

template <>
struct Record<sdk::UploadCapabilityAnswer> {
  using R = sdk::UploadCapabilityAnswer;
  static constexpr std::string_view name = "struct UploadCapabilityAnswer";
  static constexpr Form form = Form::ObjectOnly;
  static constexpr auto fields = std::tuple{
      json::field<&R::max_bytes>("max_bytes").defaulted(),
      json::field<&R::url>("url").defaulted(),
      json::field<&R::method>("method").defaulted(),
  };
};

template <>
struct Record<sdk::CreatedBuildAnswer> {
  using R = sdk::CreatedBuildAnswer;
  static constexpr std::string_view name = "struct CreatedBuildAnswer";
  static constexpr Form form = Form::ObjectOnly;
  static constexpr auto fields = std::tuple{
      json::field<&R::build_id>("build_id").defaulted(),
      json::field<&R::builder_resources>("builder_resources").defaulted(),
      json::field<&R::context_upload>("context_upload").defaulted(),
  };
};

template <>
struct Record<sdk::BuildStatusAnswer> {
  using R = sdk::BuildStatusAnswer;
  static constexpr std::string_view name = "struct BuildStatusAnswer";
  static constexpr Form form = Form::ObjectOnly;
  static constexpr auto fields = std::tuple{
      json::field<&R::status>("status").defaulted(),
      json::field<&R::attempt_no>("attempt_no").defaulted(),
      json::field<&R::builder_sandbox_id>("builder_sandbox_id").defaulted(),
      json::field<&R::error>("error").defaulted(),
      json::field<&R::image_id>("image_id").defaulted(),
  };
};

}  // namespace cloud::json
