#include "util/uuid.h"

#include <openssl/rand.h>
#include <pthread.h>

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

// Random bytes drawn from OpenSSL a few kilobytes at a time, for the whole process (collector commands
// run on threads of their own): one call per id costs more than the rest of storing a collected row.
// A forked child starts with an empty pool, so it never hands out the bytes its parent does.
struct RandomPool {
    static constexpr size_t kSize = 4096;
    std::mutex lock;
    std::array<uint8_t, kSize> bytes{};
    size_t used = kSize;

    RandomPool() {
        pthread_atfork([] { Get().lock.lock(); }, [] { Get().lock.unlock(); },
                       [] {
                           Get().used = kSize;
                           Get().lock.unlock();
                       });
    }
    static RandomPool& Get() {
        static RandomPool pool;
        return pool;
    }
};

UUID RandomBytes() {
    RandomPool& pool = RandomPool::Get();
    UUID u{};
    std::lock_guard guard(pool.lock);
    if (pool.used + u.size() > RandomPool::kSize) {
        if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) {
            // The system's random source failing leaves nothing safe to hand out as an id.
            std::fputs("fatal: the operating system's random source failed\n", stderr);
            std::abort();
        }
        pool.used = 0;
    }
    auto from = pool.bytes.begin() + static_cast<std::ptrdiff_t>(pool.used);
    std::copy_n(from, u.size(), u.begin());
    std::fill_n(from, u.size(), uint8_t{0});  // handed-out bytes do not stay behind in the pool
    pool.used += u.size();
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
