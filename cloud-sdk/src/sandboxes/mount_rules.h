#pragma once
// Checks that every list of file-system mounts passes before it is sent.

#include <optional>
#include <span>
#include <string_view>

#include "core/client_error.h"
#include "sandboxes/sandbox_records.h"

namespace cloud::sdk {

// Why an owner text is refused, or none when it is NAME, UID, NAME:GROUP or
// UID:GID with printable ASCII parts and numeric ids that fit 32 bits.
std::optional<std::string_view> mount_owner_problem(std::string_view owner) noexcept;

// The first mount with an invalid owner, as a Client error.
std::optional<ClientError> validate_mount_owner(std::span<const FileSystemMount> mounts);

// The snapshot rule on every mount first (a pinned mount must be read-only),
// then the owner rules; the first violation as a Client error.
std::optional<ClientError> check_file_system_mounts(std::span<const FileSystemMount> mounts);

}  // namespace cloud::sdk
