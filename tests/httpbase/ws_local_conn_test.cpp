/*
 * Exercises the process-wide connection slot, WsLocalConn, guarded by WsLocalConnLock, through a
 * fake that records writes and closes. Setting a connection replaces the one in the slot without
 * closing it. Writes go to whatever the slot holds, or fail with the empty-slot message.
 * CloseWsLocalConn closes the given connection in every case tested. It clears the slot and runs
 * its follow-up only when that connection is still the one in the slot. A failed write leaves the
 * slot as it was.
 */
#include "httpbase/ws_local_conn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A connection that records what it was asked to do.
struct RecordingConn : httpbase::WsConnection {
    std::vector<std::pair<int, std::string>> written;
    util::Status result;
    bool closed = false;
    util::Status WriteMessage(int type, std::string_view data) override {
        // When result holds an error the write is refused before anything is recorded, so a failed
        // write leaves written unchanged.
        if (!result) return result;
        written.emplace_back(type, std::string(data));
        return {};
    }
    void CloseStream() override { closed = true; }
};

class WsLocalConnTest : public ::testing::Test {
  protected:
    // The slot is global state shared by every test in the process, so it is emptied under its
    // lock before and after each one; TearDown reuses SetUp for that.
    void SetUp() override {
        std::lock_guard lock(httpbase::WsLocalConnLock);
        httpbase::WsLocalConn.reset();
    }
    void TearDown() override { SetUp(); }
};

TEST_F(WsLocalConnTest, WritesGoToTheNewestConnectionUntilItsLoopEnds) {
    auto st = httpbase::WsLocalConnWriteMessage(httpbase::kWsTextMessage, "ping");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "浏览器插件服务还未启动或未连接");

    auto a = std::make_shared<RecordingConn>();
    auto b = std::make_shared<RecordingConn>();
    httpbase::WsLocalConnSet(a);
    ASSERT_TRUE(httpbase::WsLocalConnWriteMessage(httpbase::kWsTextMessage, "one"));
    httpbase::WsLocalConnSet(b);
    ASSERT_TRUE(httpbase::WsLocalConnWriteMessage(httpbase::kWsBinaryMessage, "two"));
    EXPECT_FALSE(a->closed);  // replaced, not closed

    // The older connection's loop ends: it is closed, the slot keeps the newer one.
    httpbase::CloseWsLocalConn(a);
    EXPECT_TRUE(a->closed);
    ASSERT_TRUE(httpbase::WsLocalConnWriteMessage(httpbase::kWsTextMessage, "three"));

    // The message type is stored as a number: kWsTextMessage is expected to be 1 and
    // kWsBinaryMessage 2, which is what these pairs compare against.
    ASSERT_EQ(a->written.size(), 1u);
    EXPECT_EQ(a->written[0], std::make_pair(1, std::string("one")));
    ASSERT_EQ(b->written.size(), 2u);
    EXPECT_EQ(b->written[0], std::make_pair(2, std::string("two")));
    EXPECT_EQ(b->written[1], std::make_pair(1, std::string("three")));

    // The current connection's loop ends: the slot is empty and writes say so.
    httpbase::CloseWsLocalConn(b);
    EXPECT_TRUE(b->closed);
    st = httpbase::WsLocalConnWriteMessage(httpbase::kWsTextMessage, "four");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "浏览器插件服务还未启动或未连接");
}

TEST_F(WsLocalConnTest, WhatFollowsTheEndRunsOnlyWhenTheSlotIsEmptied) {
    auto older = std::make_shared<RecordingConn>();
    auto current = std::make_shared<RecordingConn>();
    httpbase::WsLocalConnSet(older);
    httpbase::WsLocalConnSet(current);
    std::vector<std::string> ran;
    // Older stopped being the slot's connection once current was set, so closing it runs no
    // follow-up, even though the connection itself is closed.
    httpbase::CloseWsLocalConn(older, [&] { ran.push_back("older"); });
    EXPECT_TRUE(older->closed);
    EXPECT_TRUE(ran.empty());
    httpbase::CloseWsLocalConn(current, [&] { ran.push_back("current"); });
    httpbase::CloseWsLocalConn(current, [&] { ran.push_back("current again"); });  // already out of the slot
    EXPECT_EQ(ran, std::vector<std::string>{"current"});
}

TEST_F(WsLocalConnTest, AFailedWriteKeepsTheConnectionAndReturnsItsError) {
    auto a = std::make_shared<RecordingConn>();
    a->result = util::Fail("broken pipe");
    httpbase::WsLocalConnSet(a);
    auto st = httpbase::WsLocalConnWriteMessage(httpbase::kWsTextMessage, "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "broken pipe");
    // The slot is read under its lock to see that the failing connection is still there; a write
    // error does not clear it.
    std::lock_guard lock(httpbase::WsLocalConnLock);
    EXPECT_EQ(httpbase::WsLocalConn, a);
}

}  // namespace
