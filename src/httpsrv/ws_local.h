#pragma once
// The browser collector's WebSocket protocol on "/wslocal": the handshake, one read loop per
// connection, the collector commands and every reply and notice written back.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpsrv/request.h"
#include "util/error.h"
#include "util/json.h"

namespace httpsrv {

// The number of tasks the current collector connection last reported as running ("taskcount-N"), as
// reported: negative and large values included. 0 at start, and 0 again when the current connection
// ends, since a collector that is gone runs nothing; the end of an older, replaced connection leaves
// it alone.
extern std::atomic<int64_t> RunningTaskCount;

// How many queued page requests one dispatch pass may send: 10 less RunningTaskCount, the count taken
// as 0 to 10 so that no reported value can overflow or give more than 10.
int64_t DispatchBudget();

// Whether a WebSocket handshake's Origin header admits the request: absent or empty (a local program)
// or a browser extension's origin (chrome-extension://, moz-extension://, safari-web-extension://).
// Web pages' origins, "null" and file origins are refused, so that no page in the user's browser can
// take the collector's place.
bool IsCollectorOrigin(const std::optional<std::string>& origin);

// The handler of "/wslocal": checks the peer and the Origin, completes the handshake, puts the
// connection into the slot and reads it until it ends, handing each command to the connection's
// CollectorSession.
void EchoWebsocketLocal(Request& request);

// One collector connection as its read loop sees it: the stop flag, and the commands that store data.
//
// Run-state reports and batches are applied one after another, in the order the read loop read them,
// on one task that lives as long as the connection: the collector sends a task's run state 1, its
// pages and its run state 3 in that order, and any other order could leave a finished task running or
// clear a page stored after it. Each batch's reply is written after its commit, so replies come in
// command order too. The read loop only queues them and goes on reading, but not while the queued
// messages hold more than CollectorQueueBound bytes; "ping" and "apiinfo" are answered at once on
// tasks of their own. Commands already queued still run after the connection ends.
class CollectorSession {
  public:
    // `connection`: the serial number of the collector connection it reads (0 for none).
    explicit CollectorSession(uint64_t connection = 0);
    // Closes the session (see Close).
    ~CollectorSession();
    CollectorSession(const CollectorSession&) = delete;
    CollectorSession& operator=(const CollectorSession&) = delete;

    // Set when the answer to "ping" or "apiinfo" cannot be written; the read loop then ends.
    bool Stopped() const;
    void ClearStop();
    // Queues a command that stores data, to run after every command queued before it; `bytes` is the
    // size of the message it holds, counted until it has run.
    void Apply(std::function<void()> command, size_t bytes = 0);
    // Blocks while the commands queued or running hold more than CollectorQueueBound bytes: the read
    // loop reads on once they hold no more.
    void WaitForRoom() const;
    // No more commands come: the task runs those still queued and ends.
    void Close();
    // Waits until every queued command has run (tests); false when the bound passed first.
    bool WaitIdle(std::chrono::milliseconds bound) const;

  private:
    friend void DispatchCollectorCommand(const std::string& message, CollectorSession& session);
    struct State;
    std::shared_ptr<State> state_;
};

// The most bytes of messages that one connection's queued commands may hold before its read loop
// stops reading: a collector may send messages of up to 64 MiB faster than they are stored.
inline constexpr size_t kCollectorQueueBound = 256 * 1024 * 1024;
size_t CollectorQueueBound();
// Tests set a small bound; 0 restores kCollectorQueueBound.
void SetCollectorQueueBoundForTesting(size_t bytes);

// Blocks until no collector session is open or has commands left to run. Called after the collector
// server has stopped (which ends every connection), it waits for the commands read before the end.
void WaitCollectorSessionsIdle();

// Writes an object as one JSON text message to the current collector; a failure is logged and returned.
util::Status EchoWebsocketLocalWriteObjectMessage(const util::Json& object);

// The JSON text of a reply: compact, keys in ascending byte order, "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026.
std::string EncodeReply(const util::Json& object);

// Runs one collector command as the read loop does: "ping", "apiinfo", "taskcount-N" or a prefixed
// payload command; other texts are ignored. "ping" and "apiinfo" run on tasks of their own, the
// prefixed commands in the session's order, "taskcount-" at once. The count also tells, in the
// session's order and as of the moment it was read, whether the collector runs nothing
// (services::CollectorReportedIdle) or something (services::CollectorReportedBusy); the prefixed
// commands likewise carry the moment they were read (services::CollectorCommandRead).
void DispatchCollectorCommand(const std::string& message, CollectorSession& session);

}  // namespace httpsrv
