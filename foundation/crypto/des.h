// Single DES on one 8-byte block (FIPS 46-3), for VNC authentication only:
// OpenSSL 3 keeps single DES in its legacy provider, which a host may not load.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace cloud::crypto {

// The 16 round keys of one DES key; wiped when the schedule goes away.
class DesKeySchedule {
 public:
  // `key` is the 8 key bytes with their parity bits (bit 0 of each byte),
  // which DES ignores.
  explicit DesKeySchedule(std::span<const std::uint8_t, 8> key) noexcept;
  ~DesKeySchedule();
  DesKeySchedule(const DesKeySchedule&) = delete;
  DesKeySchedule& operator=(const DesKeySchedule&) = delete;

  // Electronic codebook: one block in, one block out.
  std::array<std::uint8_t, 8> encrypt_block(std::span<const std::uint8_t, 8> block) const noexcept;
  std::array<std::uint8_t, 8> decrypt_block(std::span<const std::uint8_t, 8> block) const noexcept;

 private:
  std::uint64_t crypt(std::uint64_t block, bool decrypt) const noexcept;
  std::array<std::uint64_t, 16> subkeys_{};  // 48 bits each
};

}  // namespace cloud::crypto
