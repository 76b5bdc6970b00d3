#pragma once
// BusSendLedger: for each client connection, how much of what the daemon sent
// it the client has not yet been seen to read ("unread"), and the bounds on it.
//
// Why: sd-bus has one write queue, towards the bus, and the bus keeps one per
// destination. What waits in the bus's queue towards a client counts against
// the daemon's own connection; once that passes the bus's limit (127 MiB on a
// system bus) the bus stops reading from the daemon, sd-bus's queue grows
// without bound and every client waits. A caller that sends calls and never
// reads their answers gets there without being admitted at all.
//
// How the daemon learns that a client reads: it sends the client
// org.freedesktop.DBus.Peer.Ping, which every D-Bus library answers by
// itself. The bus delivers one sender's messages to a destination in order
// and the client reads them in order, so the client's reply shows that it has
// read everything sent to it before the Ping. Only a reply (or error) sent by
// the destination itself counts: an error from the bus or a local time-out
// proves nothing. A Ping goes out once kConfirmAfter bytes are unread, one at
// a time per destination, at most kMaxPingsInFlight for the whole daemon (the
// bus also bounds the calls a connection may have waiting for a reply).
//
// Bounds. A message is sent only while its destination's unread bytes are
// under its bound (so the bound is passed by one message at most):
// - kOtherBound for a connection that is not admitted (being admitted,
//   rejected, or one that only introspects or pings). Beyond it a message is
//   not sent: a call stays unanswered, and the bus's own limit on a caller's
//   pending replies (128) then stops the caller.
// - kAdmittedBound for an admitted connection. Beyond it the connection is
//   cut: this message and every later one to it are not sent, and the cut
//   handler ends the connection in the front as if it had gone.
// A client that reads but never dispatches what it reads (one that only
// makes blocking calls: it reads its replies, but the Ping waits unanswered
// in its queue) would look like one that does not read. So before a
// destination is held to its bound, the ledger asks the bus itself how many
// bytes it holds for that connection (org.freedesktop.DBus.Debug.Stats
// GetConnectionStats, "OutgoingBytes"; root may ask a system bus built with
// it, as Debian's is): what the bus holds is what is unread. Until the answer
// comes, messages go on up to twice the bound. A bus without that interface
// leaves the Ping alone to decide.
//
// Worst case held by the bus: the bus admits at most 2048 connections (system
// bus default), each not-admitted one under 32 KiB plus one message; the
// registry admits at most 125 connections of one uid (BusPeerRegistry), each
// under 256 KiB plus one message: about 32 MiB per account that stops reading.
//
// The bus lets one connection wait for at most 128 replies (a system bus's
// default): the daemon's own questions stay well under it, kMaxPingsInFlight
// Pings, kMaxStatsInFlight questions about what the bus holds and the
// registry's 16 credential questions, leaving room for its other calls.
//
// A destination's record goes when the bus reports its name gone (forget()),
// or when a Ping's error says the name has no owner.
//
// Thread rules: loop thread only, construction and destruction included.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <systemd/sd-bus.h>

namespace device_daemon {

class BusConnection;

class BusSendLedger {
public:
    enum class Kind { Admitted, Other };

    static constexpr std::uint64_t kOtherBound = 32 << 10;
    static constexpr std::uint64_t kAdmittedBound = 256 << 10;
    static constexpr std::uint64_t kConfirmAfter = 8 << 10;
    static constexpr std::size_t kMaxPingsInFlight = 32;
    static constexpr std::chrono::seconds kPingTimeout{5};
    // What a message costs beyond its arguments: header fields (path,
    // interface, member, names, signature) and alignment, rounded up.
    static constexpr std::uint64_t kMessageOverhead = 256;

    // Called (loop thread, from inside charge() or cut()) once per cut
    // destination, with its unread bytes. It must not call back into the
    // ledger for that destination before returning.
    using CutHandler = std::function<void(const std::string& destination, std::uint64_t unread)>;

    // `bus` outlives the ledger. Loop thread.
    explicit BusSendLedger(BusConnection& bus);
    // Cancels the Pings still waiting for their reply. Loop thread.
    ~BusSendLedger();

    BusSendLedger(const BusSendLedger&) = delete;
    BusSendLedger& operator=(const BusSendLedger&) = delete;

    void setCutHandler(CutHandler handler) { cutHandler_ = std::move(handler); }

    // A message of about `bytes` is about to go to `destination`, which is of
    // `kind`: true when it may be sent (it is then counted), false when it
    // must not (the destination is over its bound, or cut; an admitted one
    // over its bound is cut here). Loop thread.
    bool charge(const std::string& destination, std::uint64_t bytes, Kind kind);

    // Cuts `destination` for another reason (the registry's bound on calls
    // that release something). Loop thread.
    void cut(const std::string& destination);
    bool isCut(const std::string& destination) const;
    // Whether `destination` has a record (something was sent to it).
    bool knows(const std::string& destination) const { return destinations_.count(destination) != 0; }

    // The bus reported `destination` gone: its record and its Ping go.
    // Loop thread.
    void forget(const std::string& destination);

    // For tests and diagnostics. Loop thread.
    std::uint64_t unread(const std::string& destination) const;
    std::size_t size() const { return destinations_.size(); }
    std::size_t pingsInFlight() const { return pingsInFlight_; }

private:
    struct PendingPing;
    struct Destination {
        std::uint64_t sent = 0;  // bytes counted, ever
        std::uint64_t confirmed = 0;  // of those, shown read
        std::unique_ptr<PendingPing> ping;  // the Ping in flight
        bool waitingForPing = false;  // in waiting_
        bool askingBus = false;  // GetConnectionStats in flight
        bool cut = false;
    };

    void cutDestination(const std::string& name, Destination& destination);
    void requestPing(const std::string& name, Destination& destination);
    void sendPing(const std::string& name, Destination& destination);
    void startWaitingPings();
    static int pingReplied(sd_bus_message* reply, void* userdata, sd_bus_error* error);
    void onPingReply(const std::string& name, std::uint64_t mark, sd_bus_message* reply);
    // Asks the bus how much it holds for `name`; false when it cannot be asked.
    bool askBus(const std::string& name, Destination& destination);
    static int statsReplied(sd_bus_message* reply, void* userdata, sd_bus_error* error);
    void onStatsReply(const std::string& name, std::uint64_t mark, sd_bus_message* reply);

    BusConnection& bus_;
    sd_bus* const raw_;
    CutHandler cutHandler_;
    std::unordered_map<std::string, Destination> destinations_;
    std::deque<std::string> waiting_;  // destinations waiting for a Ping slot, in order
    std::size_t pingsInFlight_ = 0;
    // The bus's answers about what it holds, in flight, and whether the bus
    // can answer at all.
    std::unordered_map<std::string, std::unique_ptr<PendingPing>> statsQuestions_;
    bool busHasStats_ = true;
    static constexpr std::size_t kMaxStatsInFlight = 8;
};

}  // namespace device_daemon
