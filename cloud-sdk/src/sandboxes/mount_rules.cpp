/*
 * Checks a list of file-system mounts and describes the first broken rule in a Client error that
 * names the mount by id and path. The full check makes a snapshot pass over the list and then
 * hands it to the owner pass, which asks mount_owner_problem about each owner that is set. No
 * result means that every mount passed.
 */
#include "sandboxes/mount_rules.h"

#include <cstdint>
#include <string>

#include "foundation/text/quoted.h"

namespace cloud::sdk {

namespace {

// True for an empty part, so callers must rule that out first.
bool all_digits(std::string_view part) noexcept {
  for (char c : part)
    if (c < '0' || c > '9') return false;
  return true;
}

// Leading zeros do not count against the 32-bit limit.
bool fits_u32(std::string_view digits) noexcept {
  // Expects digits only. The limit is tested after each digit, so the 64-bit value cannot overflow
  // however long the text is: "4294967295" passes and "4294967296" fails on its last digit.
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> mount_owner_problem(std::string_view owner) noexcept {
  if (owner.empty() || owner.size() > 256) return "owner must contain 1 to 256 bytes";
  for (char ch : owner) {
    // As unsigned values, bytes from 0x80 up fall above 0x7E and are refused.
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x21 || b > 0x7E || b == '"' || b == '\'')
      return "owner must contain only non-whitespace printable ASCII characters";
  }
  // Without a colon, substr takes the whole text as the user. "a:b:c" leaves the group "b:c",
  // whose second colon is refused.
  auto colon = owner.find(':');
  std::string_view user = owner.substr(0, colon);
  std::string_view group;
  if (colon != std::string_view::npos) {
    group = owner.substr(colon + 1);
    if (group.find(':') != std::string_view::npos || user.empty() || group.empty())
      return "owner must be NAME, UID, NAME:GROUP, or UID:GID";
  }
  // The group is empty here only when there was no colon. Each part is judged alone, so a mix such
  // as "app:1000" passes.
  for (std::string_view part : {user, group}) {
    if (!part.empty() && all_digits(part) && !fits_u32(part))
      return "a numeric owner id must fit a 32-bit uid/gid";
  }
  return std::nullopt;
}

std::optional<ClientError> validate_mount_owner(std::span<const FileSystemMount> mounts) {
  for (const auto& m : mounts) {
    if (!m.owner) continue;
    if (auto problem = mount_owner_problem(*m.owner)) {
      std::string msg = "file system mount ";
      text::append_quoted(msg, m.file_system_id);
      msg += " at ";
      text::append_quoted(msg, m.mount_path);
      msg += " has an invalid owner ";
      text::append_quoted(msg, *m.owner);
      msg += ": ";
      msg += *problem;
      return ClientError::client(std::move(msg));
    }
  }
  return std::nullopt;
}

// Because of the two passes, a snapshot violation in the last mount is reported before a bad owner
// in the first.
std::optional<ClientError> check_file_system_mounts(std::span<const FileSystemMount> mounts) {
  for (const auto& m : mounts) {
    if (m.snapshot_id && !m.read_only) {
      std::string msg = "file system mount ";
      text::append_quoted(msg, m.file_system_id);
      msg += " at ";
      text::append_quoted(msg, m.mount_path);
      msg += " sets snapshot_id without read_only: snapshot-pinned mounts are read-only";
      return ClientError::client(std::move(msg));
    }
  }
  return validate_mount_owner(mounts);
}

}  // namespace cloud::sdk
