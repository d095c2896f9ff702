// A buffer of bytes: message bodies, packets, stream data.
#pragma once

#include <cstdint>
#include <vector>

namespace kv {

using Bytes = std::vector<std::uint8_t>;

}  // namespace kv
