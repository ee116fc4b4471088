#pragma once
// One running instance per installation directory. The running instance listens on a loopback port
// whose number it keeps in `port.lock` beside the executable; a second start sends a fixed marker
// there, which brings the running instance's window to the front, and then ends.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/context.h"
#include "util/error.h"

namespace wailsapp {

// What a second start sends: exactly 42 ASCII bytes, compared byte for byte.
inline constexpr std::string_view kSecondStartMarker = "quillanelocal:second-start:7f3c9a2e61d84b0";
static_assert(kSecondStartMarker.size() == 42);
// The running instance's answer to the marker.
inline constexpr std::string_view kRunningReply = "running";

// The path of port.lock, beside the executable.
std::string PortFile();

// The single-instance guard, run before anything else. True: this start goes on. False: a running
// instance answered the marker and has come to the front, so this start ends. A start goes on unless that
// answer comes within `reply_wait`, so a stale port.lock naming some other program's port never stops
// the program; every failure means "go on", with a console line where something looked wrong.
bool AllowSecondStart(const std::string& port_file, std::chrono::milliseconds reply_wait = std::chrono::seconds(2));

// The running instance's side: the signal listener on a free loopback port, port.lock, and the task
// that appends the port to the window title once the window exists.
class SignalListener {
  public:
    // Gives the shell context once the window has started, null before.
    using ContextSource = std::function<shell::ContextPtr()>;

    SignalListener(std::string port_file, ContextSource context,
                   std::chrono::milliseconds title_tick = std::chrono::seconds(2));
    ~SignalListener();  // Stop()
    SignalListener(const SignalListener&) = delete;
    SignalListener& operator=(const SignalListener&) = delete;

    // Listens on 127.0.0.1 with a port the system picks, writes it to port.lock, starts the title task
    // and the accepting. An error here is fatal for the program.
    util::Status Start();
    // Stops answering at once (a marker read from now on gets no "running"), stops accepting, ends every
    // connection and the title task, joins their threads and closes the socket. Safe to call again.
    void Stop();
    int port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wailsapp
