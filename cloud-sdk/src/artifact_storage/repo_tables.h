/*
 * Ties the fields of the repository answers to their JSON member names, so that the generic JSON
 * code can handle these structs without a parser for each. The tables are template specialisations
 * chosen by type at compile time, so code that reads or writes one of these records has to include
 * them.
 */
#pragma once
// JSON tables of the repository endpoint answers (JSON kit declarations).

#include <tuple>

#include "artifact_storage/repo_endpoints.h"
#include "artifact_storage/storage_tables.h"
#include "foundation/json/record.h"

namespace cloud::json {

template <>
struct Record<sdk::RepoMetaInfo> {
  static constexpr std::string_view name = "struct RepoMetaInfo";
  // Only "kind" is marked as defaulted: an answer without it leaves the struct's own initial
  // value, kDefaultRepoKind.
  static constexpr auto fields = std::tuple{
      field<&sdk::RepoMetaInfo::name>("name"),
      field<&sdk::RepoMetaInfo::full_name>("full_name"),
      field<&sdk::RepoMetaInfo::default_branch>("default_branch"),
      field<&sdk::RepoMetaInfo::status>("status"),
      field<&sdk::RepoMetaInfo::kind>("kind").defaulted(),
  };
};

template <>
struct Record<sdk::ListRefsResponse> {
  static constexpr std::string_view name = "struct ListRefsResponse";
  // The elements of "refs" are records themselves, read through their table from storage_tables.h.
  static constexpr auto fields = std::tuple{
      field<&sdk::ListRefsResponse::repo>("repo"),
      field<&sdk::ListRefsResponse::refs>("refs"),
  };
};

template <>
struct Record<sdk::ListBranchesResponse> {
  static constexpr std::string_view name = "struct ListBranchesResponse";
  static constexpr auto fields = std::tuple{
      field<&sdk::ListBranchesResponse::repo>("repo"),
      field<&sdk::ListBranchesResponse::branches>("branches"),
  };
};

// Used in both directions: to decode each page and to write the joined listing.
template <>
struct Record<sdk::ListOperationsResponse> {
  static constexpr std::string_view name = "struct ListOperationsResponse";
  static constexpr auto fields = std::tuple{
      field<&sdk::ListOperationsResponse::repo>("repo"),
      field<&sdk::ListOperationsResponse::operations>("operations"),
      field<&sdk::ListOperationsResponse::next_after>("next_after"),
  };
};

}  // namespace cloud::json
