/*
 * Draws random identifiers from the operating system and turns bytes into hex, base64, base 36 and
 * SHA-256 text. The identifier makers are short chains: random bytes are drawn first, UUIDv4
 * overwrites a few bits, and HexEncode spells the result. Both base64 encoders share one routine
 * that differs by alphabet and padding. Nothing is kept between calls, so no order of calls is
 * needed.
 */
#include "base/ids.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace vesk {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes make a 24-bit group that is read out as four 6-bit indexes, highest first. A rest of
// one or two bytes is filled up with zero bits: "M" (0x4D) becomes 0x4D0000, whose first two
// indexes are 19 and 16, giving "TQ", and "TQ==" with `pad`.
std::string Base64Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The cast keeps bytes from 0x80 up from being sign-extended, which would spoil the neighbouring
  // bits of the group.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from what is already filled.
  while (filled < n) {
    ssize_t got = getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The kernel's generator is unavailable: fall back to OpenSSL's, which seeds from it.
      if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + filled),
                     static_cast<int>(n - filled)) != 1) {
        std::abort();  // no source of randomness: never hand out predictable tokens
      }
      // RAND_bytes filled the whole remainder, so nothing is left to loop for.
      break;
    }
    filled += static_cast<size_t>(got);
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned loop variable keeps both table indexes within 0 to 15.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string RandomID() { return HexEncode(RandomBytes(16)); }

std::string Sha256Raw(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256Raw(data)); }

std::string HashToken(std::string_view token) { return Sha256Hex(token); }

std::string UUIDv4() {
  std::string b = RandomBytes(16);
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // binary 10: 0xAB turns into 0x4B, and 0xFF into 0xBF.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string Base64RawURLEncode(std::string_view bytes) {
  return Base64Encode(bytes, kB64Url, false);
}

std::string Base64StdEncode(std::string_view bytes) { return Base64Encode(bytes, kB64Std, true); }

Result<std::string> Base64RawURLDecode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;  // skipped, as Go's base64 decoder does
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return Failf("illegal base64 data at input byte {}", i);
    }
    // Old bits may run off the top of `acc`, since just the lowest `bits` still count. For "TQ",
    // 19 and 16 give 0x4D0 with 12 bits; shifting by 4 yields 0x4D, "M", and the 4 bits left over
    // are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A lone trailing character (6 bits) cannot encode a byte; Go reports the
  // position just before the end of the input.
  if (count % 4 == 1) return Failf("illegal base64 data at input byte {}", text.size() - 1);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // A differing length answers at once, so the time taken can show the length but not where the
  // contents differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string FormatBase36(int64_t n) {
  if (n == 0) return "0";
  bool neg = n < 0;
  // Negating INT64_MIN directly would overflow; adding one first and putting it back as unsigned
  // gives 2^63.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  while (u > 0) {
    out += "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36];
    u /= 36;
  }
  // Digits come out lowest first, so the sign goes last and the whole is reversed: -37 collects
  // "11-" and returns "-11".
  if (neg) out += '-';
  return std::string(out.rbegin(), out.rend());
}

// This checks the shape alone: twenty digits can still exceed what 64 bits hold.
bool IsDiscordID(std::string_view text) {
  if (text.size() < 17 || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace vesk
