// The sandbox records whose writers emit every field of their table in
// table order, so that a text already in that form can be handed on as it
// came (json::in_written_form).
#pragma once

#include "foundation/json/written_form.h"
#include "sandboxes/sandbox_tables.h"

namespace cloud::json {

// Scalars only: the tree sorts the keys of an object.
template <>
struct WrittenForm<sdk::AnyJson> {
  static bool scan(FormScan& s) { return s.scalar_value(); }
};

template <>
inline constexpr bool kWrittenAsTable<sdk::SandboxInfo> = true;
template <>
inline constexpr bool kWrittenAsTable<sdk::ContainerResourcesInfo> = true;
template <>
inline constexpr bool kWrittenAsTable<sdk::NetworkConfig> = true;
// Not FileSystemMount: its writer leaves out false flags and absent ids.

}  // namespace cloud::json
