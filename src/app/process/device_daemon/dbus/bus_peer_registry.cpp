#include "bus_peer_registry.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cassert>
#include <exception>
#include <map>
#include <utility>

#include "app/process/device_daemon/front/bus_peer.h"
#include "app/process/device_daemon/front/device_helper_bus_listener.h"
#include "app/process/device_daemon/front/device_helper_bus_service.h"
#include "bus_client_proxy.h"
#include "bus_connection.h"
#include "bus_peer_credentials.h"
#include "framework/bus_interface/bus_names.h"
#include "platform/event_loop.h"
#include "platform/serial_queue.h"
#include "platform/system_log.h"

namespace device_daemon {
namespace {

constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

std::string nameOwnerChangedRule(const std::string& name)
{
    // Unique names hold only [A-Za-z0-9_.:-]: nothing to quote.
    return "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
           "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
           name + "'";
}

}  // namespace

BusPeerRegistry::BusPeerRegistry(BusConnection& bus, sdbus::IObject& object, DeviceHelperBusListener& listener,
                                 ov::platform::WorkerPool& callPool)
    : bus_(bus), object_(object), listener_(listener), callPool_(callPool),
      busDaemon_(sdbus::createProxy(bus.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus")),
      self_(std::make_shared<BusPeerRegistry*>(this))
{
}

BusPeerRegistry::~BusPeerRegistry()
{
    assert(bus_.loop().isLoopThread());
    while (!entries_.empty()) {
        end(entries_.begin());
    }
    // Each queue runs what it holds, the connection's end last; destroying
    // the entry waits for that.
    ending_.clear();
    bus_.refresh();
    // Only now, with every queue drained, may the token go: a queued task
    // still reads it to post its result (which then finds it gone and is
    // skipped when the loop comes to it).
    self_.reset();
}

BusPeerRegistry::Entry* BusPeerRegistry::find(const std::string& uniqueName)
{
    const auto it = entries_.find(uniqueName);
    return it == entries_.end() ? nullptr : it->second.get();
}

BusPeerRegistry::Entry* BusPeerRegistry::admit(const sdbus::MethodCall& call, Refusal& refusal)
{
    const std::string sender = call.getSender();
    if (Entry* entry = find(sender)) {
        return entry;
    }
    if (entries_.size() >= kMaxConnections) {
        if (refusedForCapacity_++ % 100 == 0) {
            ov::platform::systemLog("[BusPeerRegistry] refusing %s: %zu client connections already (%llu refused)",
                                    sender.c_str(), entries_.size(),
                                    static_cast<unsigned long long>(refusedForCapacity_));
        }
        refusal = {kLimitsExceeded, "too many client connections"};
        return nullptr;
    }
    return create(sender, call, refusal);
}

BusPeerRegistry::Entry* BusPeerRegistry::create(const std::string& name, const sdbus::MethodCall& call,
                                                Refusal& refusal)
{
    auto entry = std::make_unique<Entry>();
    // First the watch, then the credentials: a caller that goes in between
    // makes the credentials fail, and one that goes after is seen by the watch.
    try {
        entry->watch = bus_.connection().addMatch(nameOwnerChangedRule(name), [this, name](sdbus::Message& message) {
            // Called inside a dispatch: the slot running this must not be
            // destroyed here, so the end of the connection is posted.
            try {
                std::string changedName, oldOwner, newOwner;
                message >> changedName >> oldOwner >> newOwner;
                if (changedName == name && newOwner.empty()) {
                    postToLoop([name](BusPeerRegistry& registry) { registry.vanished(name); });
                }
            } catch (const std::exception& e) {
                ov::platform::systemLog("[BusPeerRegistry] unreadable NameOwnerChanged for %s: %s", name.c_str(),
                                        e.what());
            }
        });
    } catch (const sdbus::Error& e) {
        // The bus limits the match rules of one connection.
        if (refusedForCapacity_++ % 100 == 0) {
            ov::platform::systemLog("[BusPeerRegistry] refusing %s: cannot watch its name: %s", name.c_str(),
                                    e.getMessage().c_str());
        }
        refusal = {kLimitsExceeded, "too many client connections"};
        return nullptr;
    }
    try {
        // The bus's own record of the caller's socket credentials, in one
        // round trip (sdbus-c++'s getCredsPid() and getCredsEuid() ask for
        // the same record once each).
        std::map<std::string, sdbus::Variant> credentials;
        busDaemon_->callMethod("GetConnectionCredentials")
            .onInterface("org.freedesktop.DBus")
            .withArguments(name)
            .storeResultsTo(credentials);
        entry->pid = static_cast<pid_t>(credentials.at("ProcessID").get<uint32_t>());
        entry->euid = credentials.at("UnixUserID").get<uint32_t>();
    } catch (const std::exception& e) {
        // Dropping the entry drops its watch; nothing is kept for a caller
        // that has gone.
        refusal = {std::string(ov::bus::kNotAuthorizedError), "client credentials unavailable"};
        return nullptr;
    }

    entry->session = std::make_shared<BusPeerSession>(name);
    entry->session->proxy = BusClientProxy::create(bus_, object_, name);
    entry->queue = std::make_unique<ov::platform::SerialQueue>(callPool_, "bus-call " + name);
    const bool queued = entry->queue->post(
        [this, session = entry->session, pid = entry->pid, euid = entry->euid] { admitOnQueue(session, pid, euid); });
    if (!queued) {
        // The pool is shutting down: the daemon is ending.
        refusal = {kLimitsExceeded, "the daemon is shutting down"};
        entry->session->proxy->close();
        return nullptr;
    }
    Entry* raw = entry.get();
    entries_.emplace(name, std::move(entry));
    return raw;
}

void BusPeerRegistry::admitOnQueue(const std::shared_ptr<BusPeerSession>& session, pid_t pid, uid_t euid)
{
    BusPeer peer;
    peer.uniqueName = session->uniqueName;
    peer.pid = pid;
    peer.uid = euid;
    const std::optional<ProcessGroups> groups = readProcessGroups(pid);
    if (!groups) {
        // The caller has gone (or its pid is no longer its own): its name is
        // about to be reported gone too.
        session->rejection = "client process credentials unavailable";
        ov::platform::systemLog("[BusPeerRegistry] %s pid=%d: %s", peer.uniqueName.c_str(), pid,
                                session->rejection.c_str());
    } else {
        peer.gid = groups->gid;
        peer.groups = groups->groups;
        try {
            DeviceHelperBusListener::Admission admission = listener_.shouldAcceptNewConnection(peer, session->proxy);
            session->service = std::move(admission.service);
            if (!session->service) {
                session->rejection = std::move(admission.reason);
            }
        } catch (const std::exception& e) {
            ov::platform::systemLog("[BusPeerRegistry] admission of %s failed: %s", peer.uniqueName.c_str(), e.what());
            session->service.reset();
            session->rejection = "client admission failed";
        }
    }
    postToLoop([name = session->uniqueName, admitted = session->service != nullptr, rejection = session->rejection](
                   BusPeerRegistry& registry) { registry.decided(name, admitted, rejection); });
}

void BusPeerRegistry::decided(const std::string& name, bool admitted, const std::string& rejection)
{
    Entry* entry = find(name);
    if (entry == nullptr) {
        return;  // already gone
    }
    entry->state = admitted ? State::Admitted : State::Rejected;
    entry->rejection = rejection;
}

void BusPeerRegistry::vanished(const std::string& name)
{
    const auto it = entries_.find(name);
    if (it != entries_.end()) {
        end(it);
    }
    // Dropping the watch sends its RemoveMatch.
    bus_.refresh();
}

void BusPeerRegistry::end(std::map<std::string, std::unique_ptr<Entry>>::iterator it)
{
    std::unique_ptr<Entry> entry = std::move(it->second);
    entries_.erase(it);
    entry->watch.reset();
    entry->session->proxy->close();

    const std::uint64_t endingId = nextEndingId_++;
    auto endConnection = [this, session = entry->session, endingId] {
        if (std::shared_ptr<DeviceHelperBusService> service = std::move(session->service)) {
            try {
                listener_.connectionInvalidated(*service);
            } catch (const std::exception& e) {
                ov::platform::systemLog("[BusPeerRegistry] clean-up of %s failed: %s", session->uniqueName.c_str(),
                                        e.what());
            }
        }
        postToLoop([endingId](BusPeerRegistry& registry) { registry.finished(endingId); });
    };
    bool queued = false;
    try {
        queued = entry->queue->post(endConnection);
    } catch (const std::exception& e) {
        ov::platform::systemLog("[BusPeerRegistry] cannot queue the end of %s: %s", entry->session->uniqueName.c_str(),
                                e.what());
    }
    if (!queued) {
        // The pool shuts down, or has no thread to give: the end runs here,
        // after the calls already running (the queue's destructor waits).
        entry->queue->close();
        entry->queue->drain();
        endConnection();
    }
    entry->queue->close();
    ending_.emplace(endingId, std::move(entry));
}

void BusPeerRegistry::finished(std::uint64_t endingId)
{
    // The end task has posted this as its last step: the queue's drain in the
    // entry's destructor waits at most for that task to return.
    ending_.erase(endingId);
}

void BusPeerRegistry::postToLoop(std::function<void(BusPeerRegistry&)> task)
{
    bus_.loop().post([weak = std::weak_ptr<BusPeerRegistry*>(self_), task = std::move(task)] {
        const std::shared_ptr<BusPeerRegistry*> self = weak.lock();
        if (!self) {
            return;
        }
        try {
            task(**self);
        } catch (const std::exception& e) {
            ov::platform::systemLog("[BusPeerRegistry] %s", e.what());
        }
    });
}

}  // namespace device_daemon
