#pragma once
// What the application sees of the desktop shell while it runs: window operations, events to and from
// the page, native dialogs and the external browser. Every operation may be called from any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace shell {

enum class DialogType { kInfo, kWarning, kError, kQuestion };

struct MessageDialogOptions {
    DialogType type = DialogType::kInfo;
    std::string title;
    std::string message;
    std::vector<std::string> buttons;  // labels in the order shown; empty gives one "OK" button
    std::string default_button;        // label of the button that Enter presses
    std::string cancel_button;         // label answered when the dialog is closed without a button
};

struct SaveDialogOptions {
    std::string title;
    std::string default_filename;
    std::string default_directory;  // empty: the toolkit's choice
};

// Receives the values that the sender passed with the event, as a JSON list.
using EventHandler = std::function<void(const util::Json& data)>;

class Context {
  public:
    virtual ~Context() = default;

    virtual void WindowSetTitle(const std::string& title) = 0;
    virtual void WindowShow() = 0;  // shows the window and brings it to the front
    virtual void WindowSetAlwaysOnTop(bool on_top) = 0;

    // Asks to end the program; passes through the before-close hook like a close by the user.
    virtual void Quit() = 0;

    // Sends an event to the page; `data` is the list of values its listeners receive as arguments.
    virtual void EventsEmit(const std::string& name, const util::Json& data = util::Json::array()) = 0;
    // Subscribes to events sent by the page. Handlers run one at a time, in the order the page sent
    // the events, on the shell's event thread.
    virtual void EventsOn(const std::string& name, EventHandler handler) = 0;
    virtual void EventsOff(const std::string& name) = 0;

    // Shows a message dialog and blocks the calling thread until it is answered; gives the label of the
    // pressed button.
    virtual util::Result<std::string> MessageDialog(const MessageDialogOptions& options) = 0;
    // Shows a save-file dialog and blocks until it is answered; gives the chosen path, "" when cancelled.
    virtual util::Result<std::string> SaveFileDialog(const SaveDialogOptions& options) = 0;

    // Opens an http or https address in the user's browser; any other address is ignored.
    virtual void BrowserOpenURL(const std::string& url) = 0;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace shell
