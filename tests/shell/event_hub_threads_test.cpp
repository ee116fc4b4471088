/*
 * Tests EventHub across threads: events reach handlers in the order posted even when handlers are
 * slow, every handler of a name runs, Off removes them, a handler may subscribe during delivery,
 * and Stop delivers what is queued but ignores later posts. Each test posts from the test thread
 * and treats WaitIdle, Stop or the hub's destruction as the point after which handler effects can
 * be checked.
 */
#include "shell/event_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {
namespace {

using util::Json;

TEST(EventHubTest, DeliversEventsInTheOrderPostedWhileHandlersAreSlow) {
    EventHub hub;
    std::mutex mutex;
    std::vector<int> seen;
    // The sleep lets posting run ahead of delivery, so the order check covers a backlog; the mutex
    // guards seen, which the handler writes and the test thread reads.
    hub.On("n", [&](const Json& data) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard lock(mutex);
        seen.push_back(data[0].get<int>());
    });
    std::vector<int> want;
    for (int i = 0; i < 300; ++i) {
        hub.Post("n", Json::array({i}));
        want.push_back(i);
    }
    hub.WaitIdle();
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, want);
}

TEST(EventHubTest, EveryHandlerOfANameRunsAndOffEndsThem) {
    EventHub hub;
    std::atomic<int> a{0}, b{0}, other{0};
    hub.On("x", [&](const Json&) { ++a; });
    hub.On("x", [&](const Json&) { ++b; });
    hub.On("y", [&](const Json&) { ++other; });
    hub.Post("x", Json::array());
    // An event with no subscriber must not disturb delivery to the others.
    hub.Post("nobody", Json::array());
    hub.WaitIdle();
    // Off removes both "x" handlers, so the second "x" post reaches neither and a and b stay at 1,
    // while "y" is untouched.
    hub.Off("x");
    hub.Post("x", Json::array());
    hub.Post("y", Json::array());
    hub.WaitIdle();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(other, 1);
}

TEST(EventHubTest, AHandlerMaySubscribeAndABlockedHandlerDoesNotBlockPosting) {
    EventHub hub;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> later{0};
    // If Post waited for this handler, the posting below would hang, since release is only set
    // after it.
    hub.On("block", [&](const Json&) { released.wait(); });
    // The subscription is made from inside a handler, so On must be callable during delivery.
    hub.On("subscribe", [&](const Json&) { hub.On("later", [&](const Json&) { ++later; }); });
    hub.Post("block", Json::array());
    for (int i = 0; i < 50; ++i) hub.Post("later", Json::array());  // queued behind the blocked handler
    hub.Post("subscribe", Json::array());
    hub.Post("later", Json::array());
    // All 52 posts are queued by now, so the 50 earlier "later" events are delivered before the
    // subscription exists.
    release.set_value();
    hub.WaitIdle();
    EXPECT_EQ(later, 1);  // only the event posted after the subscription reached it
}

TEST(EventHubTest, StopHandsOutWhatIsQueuedAndIgnoresLaterPosts) {
    std::atomic<int> count{0};
    {
        EventHub hub;
        hub.On("n", [&](const Json&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++count;
        });
        for (int i = 0; i < 20; ++i) hub.Post("n", Json::array());
        // The 20 queued events, about 1 ms each, must all be delivered by the time the hub is
        // destroyed; the post after Stop adds nothing, so count ends at exactly 20.
        hub.Stop();
        hub.Post("n", Json::array());
    }
    EXPECT_EQ(count, 20);
}

}  // namespace
}  // namespace shell
