// The window's close rule: the application may refuse a close only while its page is there to ask the
// user; a page that never loaded, is loading, is not the embedded one or has died cannot trap them.

#include "shell/close_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

enum class Step { kLoadStarted, kEmbeddedLoaded, kForeignLoaded, kPageGone };

void Apply(CloseGate& gate, Step step) {
    switch (step) {
        case Step::kLoadStarted:
            gate.LoadStarted();
            break;
        case Step::kEmbeddedLoaded:
            gate.LoadFinished(true);
            break;
        case Step::kForeignLoaded:
            gate.LoadFinished(false);
            break;
        case Step::kPageGone:
            gate.PageGone();
            break;
    }
}

TEST(CloseGateTest, TheApplicationIsAskedOnlyWhileItsPageIsThere) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool asked;
    };
    const Case cases[] = {
        {"page never loaded", {}, false},
        {"page still loading", {Step::kLoadStarted}, false},
        {"embedded page loaded", {Step::kLoadStarted, Step::kEmbeddedLoaded}, true},
        {"another page loaded", {Step::kLoadStarted, Step::kForeignLoaded}, false},
        {"page's web process died", {Step::kLoadStarted, Step::kEmbeddedLoaded, Step::kPageGone}, false},
        {"reloading after a crash",
         {Step::kLoadStarted, Step::kEmbeddedLoaded, Step::kPageGone, Step::kLoadStarted},
         false},
        {"reloaded after a crash",
         {Step::kLoadStarted, Step::kEmbeddedLoaded, Step::kPageGone, Step::kLoadStarted, Step::kEmbeddedLoaded},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloseGate gate;
        for (Step s : c.steps) Apply(gate, s);
        EXPECT_EQ(gate.page_there(), c.asked);
        int asked = 0;
        // The application refuses every close it is asked about.
        bool allowed = gate.Allow([&] {
            ++asked;
            return true;
        });
        EXPECT_EQ(asked, c.asked ? 1 : 0);
        EXPECT_EQ(allowed, !c.asked);
        EXPECT_EQ(gate.closing(), !c.asked);
    }
}

TEST(CloseGateTest, AnAllowedCloseIsFinalAndAskedOnce) {
    CloseGate gate;
    gate.LoadStarted();
    gate.LoadFinished(true);
    int asked = 0;
    bool refuse = true;
    auto hook = [&] {
        ++asked;
        return refuse;
    };
    EXPECT_FALSE(gate.Allow(hook));
    EXPECT_FALSE(gate.Allow(hook));
    EXPECT_FALSE(gate.closing());
    refuse = false;  // the user confirmed
    EXPECT_TRUE(gate.Allow(hook));
    EXPECT_TRUE(gate.closing());
    // The close under way (the quit's own pass, the window manager's second click) is not put again.
    refuse = true;
    EXPECT_TRUE(gate.Allow(hook));
    EXPECT_EQ(asked, 3);
}

TEST(CloseGateTest, AWindowWithoutAHookClosesAndOneMarkedClosingIsNotAsked) {
    CloseGate without_hook;
    without_hook.LoadFinished(true);
    EXPECT_TRUE(without_hook.Allow(nullptr));

    CloseGate marked;
    marked.LoadFinished(true);
    marked.MarkClosing();
    int asked = 0;
    EXPECT_TRUE(marked.Allow([&] {
        ++asked;
        return true;
    }));
    EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace shell
