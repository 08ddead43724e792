// PNG of an RGBA image: IHDR (8-bit RGBA, no interlace), IDAT holding one
// zlib stream at level 6 with a filter chosen per row, IEND. Nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cloud::codec {

// `rgba` holds width * height * 4 bytes, rows top to bottom. Fails with the
// encoder's description, also once `deadline` has passed: it is looked at
// between rows, since a large image takes seconds.
std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_png(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace cloud::codec
