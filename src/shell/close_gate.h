#pragma once
// Whether a close of the window goes ahead. The application's before-close hook may refuse a close, but
// only while the page is there to ask the user: a page that never loaded, that is still loading, that is
// not the embedded one, or whose web process died must not trap them in a window they cannot close.
// Both shells keep one of these beside their window and decide every close with it.

#include <functional>

namespace shell {

class CloseGate {
  public:
    // A page load began: until it finishes there is no page to ask.
    void LoadStarted();
    // A page load finished; `embedded_page` tells whether it is the program's own page.
    void LoadFinished(bool embedded_page);
    // The page's web process ended.
    void PageGone();

    // Whether the page is there to be asked about a close.
    bool page_there() const { return page_there_; }
    bool closing() const { return closing_; }

    // Decides one close request. `refuse` is the application's before-close hook (true refuses); it is
    // asked only while the page is there and no close is under way. Once a close goes ahead every later
    // request goes ahead as well, without asking.
    bool Allow(const std::function<bool()>& refuse);
    // The window is going away for another reason (the end of a WebDriver session, a signal).
    void MarkClosing() { closing_ = true; }

  private:
    bool page_there_ = false;
    bool closing_ = false;
};

}  // namespace shell
