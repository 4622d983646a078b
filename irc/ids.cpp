/*
 * Gives out random numbers and ID strings from separate sources. ProcessRandom63 draws from one
 * process-wide generator behind a mutex, while GenerateID asks the kernel for fresh bytes on each
 * call and takes no lock. Only when that request fails does GenerateID turn to a generator of its
 * own.
 */
#include "irc/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <random>

namespace irc::detail {

namespace {

std::mutex prngMutex;

std::mt19937_64& processPrng() {
  static std::mt19937_64 prng{[] {
    std::random_device rd;
    return (std::uint64_t(rd()) << 32) ^ rd();
  }()};
  return prng;
}

// Digits are filled in from the end of buf, lowest first, without leading zeros: 0x2f gives "2f".
// The do-while makes zero come out as "0" instead of nothing.
void appendHex(std::string& out, std::uint64_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  char buf[16];
  int i = 16;
  do {
    buf[--i] = digits[v & 15];
    v >>= 4;
  } while (v);
  out.append(buf + i, std::size_t(16 - i));
}

}  // namespace

std::uint64_t ProcessRandom63() {
  std::lock_guard lk(prngMutex);
  return processPrng()() >> 1;
}

std::string GenerateID() {
  unsigned char b[12];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += std::size_t(n);
  }
  if (got == sizeof b) {
    const auto t = std::uint32_t(std::time(nullptr));
    b[4] = std::uint8_t(t >> 24);
    b[5] = std::uint8_t(t >> 16);
    b[6] = std::uint8_t(t >> 8);
    b[7] = std::uint8_t(t);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(24, '0');
    for (int i = 0; i < 12; ++i) {
      out[std::size_t(2 * i)] = digits[b[i] >> 4];
      out[std::size_t(2 * i + 1)] = digits[b[i] & 15];
    }
    return out;
  }
  // No system randomness: a generator seeded with the time still gives IDs
  // that differ between clients made at different moments.
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::mt19937_64 prng(static_cast<std::uint64_t>(nanos));
  std::string out;
  while (out.size() < 24) appendHex(out, prng() >> 1);
  // Draws vary in digit count, so the last append may overshoot 24 and is trimmed here.
  out.resize(24);
  return out;
}

}  // namespace irc::detail
