#include "bus_send_ledger.h"

#include <cassert>
#include <cstring>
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
