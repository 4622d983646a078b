#pragma once

#include <cstdint>
#include <string>

namespace irc::detail {

// 24 lower-case hexadecimal digits: 12 random bytes with the Unix time in
// seconds (big-endian, low 32 bits) over bytes 4 to 7.
std::string GenerateID();
// A non-negative 63-bit draw from the process-wide generator.
std::uint64_t ProcessRandom63();

}  // namespace irc::detail
