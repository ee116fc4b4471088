#include "util/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>

namespace {

TEST(Identifiers, ShortAndCanonicalForms) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string id = util::NewUUID();
        ASSERT_TRUE(util::IsUUID32(id)) << id;
        EXPECT_EQ(id[12], '4');
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);

    std::string full = util::NewUUID(false);
    ASSERT_EQ(full.size(), 36u);
    for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(full[pos], '-');
    EXPECT_EQ(full[14], '4');
    std::string digits;
    for (char c : full)
        if (c != '-') digits += c;
    EXPECT_TRUE(util::IsUUID32(digits));
}

// Time-ordered ids: version 7 with the RFC variant, the Unix milliseconds up front, and each one after
// the one before, also within a millisecond.
TEST(Identifiers, OrderedIdsGrowAndCarryTheTime) {
    auto now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    long long before = now_ms();
    std::string previous;
    for (int i = 0; i < 20000; ++i) {
        std::string id = util::NewOrderedUUID();
        ASSERT_TRUE(util::IsUUID32(id)) << id;
        ASSERT_EQ(id[12], '7') << id;
        ASSERT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        ASSERT_LT(previous, id);
        previous = id;
    }
    long long stamp = std::stoll(previous.substr(0, 12), nullptr, 16);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, now_ms() + 10);  // 20,000 ids borrow at most a few milliseconds ahead
}

// Random bytes are drawn ahead into a pool; a forked child must not hand out its parent's next ones.
TEST(Identifiers, AForkedChildDrawsItsOwnBytes) {
    (void)util::NewUUID();  // the pool holds bytes now
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string id = util::NewUUID();
        _exit(write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string mine = util::NewUUID();
    char buf[32];
    ASSERT_EQ(read(fds[0], buf, sizeof buf), 32);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_NE(std::string(buf, sizeof buf), mine);
}

TEST(Identifiers, UUID32IsByteOrderHex) {
    util::UUID u{0x00, 0x01, 0x0a, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0};
    EXPECT_EQ(util::UUID32(u), "00010aff102030405060708090a0b0c0");
}

TEST(Identifiers, IsUUID32RejectsOtherForms) {
    for (const char* s : {"", "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdeg", "x; drop table goods_task; --xxxxxxxxx"})
        EXPECT_FALSE(util::IsUUID32(s)) << s;
    EXPECT_TRUE(util::IsUUID32("0123456789abcdef0123456789abcdef"));
}

}  // namespace
