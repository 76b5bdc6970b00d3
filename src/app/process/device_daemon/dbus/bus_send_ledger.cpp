#include "bus_send_ledger.h"

#include <cassert>
#include <cstring>
#include <optional>
#include <utility>

#include "bus_connection.h"
#include "platform/event_loop.h"
#include "platform/system_log.h"

namespace device_daemon {

// A Ping in flight: the slot that receives its reply, and how much had been
// sent to the destination when it left.
struct BusSendLedger::PendingPing {
    BusSendLedger* ledger = nullptr;
    std::string destination;
    std::uint64_t mark = 0;
    sd_bus_slot* slot = nullptr;

    ~PendingPing() { sd_bus_slot_unref(slot); }
};

BusSendLedger::BusSendLedger(BusConnection& bus) : bus_(bus), raw_(bus.raw()) { }

BusSendLedger::~BusSendLedger()
{
    assert(bus_.loop().isLoopThread());
    statsQuestions_.clear();
    // Each record's Ping slot goes with it: no reply reaches a gone ledger.
    destinations_.clear();
}

bool BusSendLedger::charge(const std::string& destination, std::uint64_t bytes, Kind kind)
{
    Destination& record = destinations_[destination];
    if (record.cut) {
        return false;
    }
    const std::uint64_t unread = record.sent - record.confirmed;
    const std::uint64_t bound = kind == Kind::Admitted ? kAdmittedBound : kOtherBound;
    if (unread >= bound && (record.askingBus || askBus(destination, record)) && unread < 2 * bound) {
        // In doubt until the bus answers: a client that reads its replies
        // without dispatching is not dropped meanwhile.
        record.sent += bytes;
        return true;
    }
    if (unread >= bound) {
        if (kind == Kind::Admitted) {
            cutDestination(destination, record);
        } else {
            // The caller may still read it all: a Ping will tell.
            requestPing(destination, record);
        }
        return false;
    }
    record.sent += bytes;
    if (record.sent - record.confirmed >= kConfirmAfter) {
        requestPing(destination, record);
    }
    return true;
}

void BusSendLedger::cut(const std::string& destination)
{
    Destination& record = destinations_[destination];
    if (!record.cut) {
        cutDestination(destination, record);
    }
}

bool BusSendLedger::isCut(const std::string& destination) const
{
    const auto it = destinations_.find(destination);
    return it != destinations_.end() && it->second.cut;
}

void BusSendLedger::forget(const std::string& destination)
{
    statsQuestions_.erase(destination);
    const auto it = destinations_.find(destination);
    if (it == destinations_.end()) {
        return;
    }
    if (it->second.ping) {
        --pingsInFlight_;
    }
    // A name in waiting_ whose record has gone is skipped when it comes up.
    destinations_.erase(it);
    startWaitingPings();
}

std::uint64_t BusSendLedger::unread(const std::string& destination) const
{
    const auto it = destinations_.find(destination);
    return it == destinations_.end() ? 0 : it->second.sent - it->second.confirmed;
}

void BusSendLedger::cutDestination(const std::string& name, Destination& record)
{
    record.cut = true;
    const std::uint64_t unread = record.sent - record.confirmed;
    if (record.ping) {
        record.ping.reset();
        --pingsInFlight_;
        startWaitingPings();
    }
    if (cutHandler_) {
        cutHandler_(name, unread);
    }
}

void BusSendLedger::requestPing(const std::string& name, Destination& record)
{
    if (record.ping || record.waitingForPing || record.cut) {
        return;
    }
    if (pingsInFlight_ < kMaxPingsInFlight) {
        sendPing(name, record);
        return;
    }
    record.waitingForPing = true;
    waiting_.push_back(name);
}

void BusSendLedger::sendPing(const std::string& name, Destination& record)
{
    auto ping = std::make_unique<PendingPing>();
    ping->ledger = this;
    ping->destination = name;
    ping->mark = record.sent;
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(raw_, &call, name.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping");
    if (r >= 0) {
        r = sd_bus_call_async(raw_, &ping->slot, call, &BusSendLedger::pingReplied, ping.get(),
                              std::chrono::duration_cast<std::chrono::microseconds>(kPingTimeout).count());
    }
    sd_bus_message_unref(call);
    if (r < 0) {
        // Nothing more to do for now: the next message to it asks again.
        ov::platform::systemLog("[BusSendLedger] cannot ask %s whether it reads: %s", name.c_str(), std::strerror(-r));
        return;
    }
    record.ping = std::move(ping);
    ++pingsInFlight_;
    bus_.refresh();
}

void BusSendLedger::startWaitingPings()
{
    while (pingsInFlight_ < kMaxPingsInFlight && !waiting_.empty()) {
        const std::string name = std::move(waiting_.front());
        waiting_.pop_front();
        const auto it = destinations_.find(name);
        if (it == destinations_.end() || !it->second.waitingForPing) {
            continue;
        }
        it->second.waitingForPing = false;
        if (!it->second.cut && it->second.sent > it->second.confirmed) {
            sendPing(name, it->second);
        }
    }
}

int BusSendLedger::pingReplied(sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    auto* ping = static_cast<PendingPing*>(userdata);
    // Copies: handling the reply destroys the record that owns `ping`.
    ping->ledger->onPingReply(std::string(ping->destination), ping->mark, reply);
    return 1;
}

void BusSendLedger::onPingReply(const std::string& name, std::uint64_t mark, sd_bus_message* reply)
{
    const auto it = destinations_.find(name);
    if (it == destinations_.end() || !it->second.ping) {
        return;
    }
    Destination& record = it->second;
    record.ping.reset();
    --pingsInFlight_;

    const char* sender = sd_bus_message_get_sender(reply);
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    bool progressed = false;
    if (sender != nullptr && name == sender) {
        // From the client itself, answer or error: it has read up to the Ping.
        progressed = mark > record.confirmed;
        if (progressed) {
            record.confirmed = mark;
        }
    } else if (error != nullptr && (sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.ServiceUnknown") ||
                                    sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.NameHasNoOwner"))) {
        // The bus says the name is gone; its NameOwnerChanged may have been
        // missed (a reply that went out after it).
        if (!record.cut) {
            destinations_.erase(it);
            startWaitingPings();
            return;
        }
    }
    // Sent more meanwhile: ask again. (After a time-out or an error of the
    // bus, the next message to it asks: no Ping follows a Ping on its own.)
    if (progressed && !record.cut && record.sent - record.confirmed >= kConfirmAfter) {
        requestPing(name, record);
    }
    startWaitingPings();
}

}  // namespace device_daemon

namespace device_daemon {

bool BusSendLedger::askBus(const std::string& name, Destination& record)
{
    if (!busHasStats_ || statsQuestions_.size() >= kMaxStatsInFlight || statsQuestions_.count(name) != 0) {
        return false;
    }
    auto question = std::make_unique<PendingPing>();
    question->ledger = this;
    question->destination = name;
    question->mark = record.sent;
    const int r = sd_bus_call_method_async(raw_, &question->slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats",
                                           &BusSendLedger::statsReplied, question.get(), "s", name.c_str());
    if (r < 0) {
        return false;
    }
    record.askingBus = true;
    statsQuestions_.emplace(name, std::move(question));
    bus_.refresh();
    return true;
}

int BusSendLedger::statsReplied(sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    auto* question = static_cast<PendingPing*>(userdata);
    question->ledger->onStatsReply(std::string(question->destination), question->mark, reply);
    return 1;
}

namespace {

// "OutgoingBytes" of a GetConnectionStats answer (a{sv}); nothing when absent.
std::optional<std::uint64_t> outgoingBytes(sd_bus_message* reply)
{
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") <= 0) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> bytes;
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(reply, "s", &key) < 0) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        if (std::strcmp(key, "OutgoingBytes") == 0 && sd_bus_message_read(reply, "v", "u", &value) >= 0) {
            bytes = value;
        } else if (sd_bus_message_skip(reply, "v") < 0) {
            return std::nullopt;
        }
        if (sd_bus_message_exit_container(reply) < 0) {
            return std::nullopt;
        }
    }
    return bytes;
}

}  // namespace

void BusSendLedger::onStatsReply(const std::string& name, std::uint64_t mark, sd_bus_message* reply)
{
    // The question goes with this; `reply` stays valid.
    statsQuestions_.erase(name);
    const auto it = destinations_.find(name);
    if (it == destinations_.end()) {
        return;
    }
    Destination& record = it->second;
    record.askingBus = false;
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        if (sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.UnknownMethod") ||
            sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.UnknownInterface") ||
            sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.AccessDenied")) {
            busHasStats_ = false;
            ov::platform::systemLog("[BusSendLedger] the bus cannot tell what it holds for a client (%s): "
                                    "clients are judged by their answers to Ping alone",
                                    error->name);
        }
        return;
    }
    // What the bus holds now is at most what was sent up to now; of what
    // was sent when the question left, all but that has been read.
    const std::optional<std::uint64_t> held = outgoingBytes(reply);
    if (held && *held < mark && mark - *held > record.confirmed) {
        record.confirmed = mark - *held;
    }
}

}  // namespace device_daemon
