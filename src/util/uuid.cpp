#include "util/uuid.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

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

namespace {

// Random bytes drawn from OpenSSL a few kilobytes at a time: one call per id costs more than the
// rest of storing a collected row.
UUID RandomBytes() {
    constexpr size_t kPool = 4096;
    thread_local std::array<uint8_t, kPool> pool;
    thread_local size_t used = kPool;
    if (used + sizeof(UUID) > kPool) {
        if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
            // The system's random source failing leaves nothing safe to hand out as an id.
            std::fputs("fatal: the operating system's random source failed\n", stderr);
            std::abort();
        }
        used = 0;
    }
    UUID u{};
    std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), u.size(), u.begin());
    // Drawn bytes are not left behind for anything that reads this thread's memory later.
    std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), u.size(), uint8_t{0});
    used += u.size();
    return u;
}

}  // namespace

std::string NewUUID(bool short_form) {
    UUID u = RandomBytes();
    u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
    u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string hex = UUID32(u);
    if (short_form) return hex;
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string NewOrderedUUID() {
    static std::mutex lock;
    static uint64_t last_ms = 0;
    static uint16_t counter = 0;  // 12 bits
    uint64_t ms, seq;
    {
        std::lock_guard guard(lock);
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        uint64_t wall = static_cast<uint64_t>(std::max<int64_t>(0, now.count())) & 0xFFFFFFFFFFFFull;
        if (wall > last_ms) {
            last_ms = wall;
            counter = 0;
        } else if (++counter > 0xFFF) {
            // 4,096 ids in one millisecond, or the clock went back: borrow the next millisecond.
            ++last_ms;
            counter = 0;
        }
        ms = last_ms;
        seq = counter;
    }
    UUID u = RandomBytes();
    for (int i = 0; i < 6; ++i) u[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
    u[6] = static_cast<uint8_t>(0x70 | (seq >> 8));  // version 7
    u[7] = static_cast<uint8_t>(seq & 0xFF);
    u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return UUID32(u);
}

bool IsUUID32(const std::string& s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace util
