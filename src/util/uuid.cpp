#include "util/uuid.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace util {

std::string UUID32(const UUID& u) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (uint8_t b : u) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

std::string NewUUID(bool short_form) {
    UUID u{};
    if (RAND_bytes(u.data(), static_cast<int>(u.size())) != 1) {
        // The system's random source failing leaves nothing safe to hand out as an id.
        std::fputs("fatal: the operating system's random source failed\n", stderr);
        std::abort();
    }
    u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
    u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string hex = UUID32(u);
    if (short_form) return hex;
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

bool IsUUID32(const std::string& s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace util
