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

// Every name that loses its owner. A unique name is never owned again, so
// its loss is the end of its connection; names the registry does not know
// (other clients of the bus, well-known names) are ignored.
constexpr const char* kNameLostRule = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg2=''";

}  // namespace

BusPeerRegistry::BusPeerRegistry(BusConnection& bus, sdbus::IObject& object, DeviceHelperBusListener& listener,
                                 ov::platform::WorkerPool& callPool)
    : bus_(bus), object_(object), listener_(listener), callPool_(callPool),
      busDaemon_(sdbus::createProxy(bus.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus")),
      self_(std::make_shared<BusPeerRegistry*>(this))
{
    // One watch for every connection, in place before the first call can be
    // admitted: a connection's end cannot slip by between its first call and
    // the watch, and no connection costs a match rule of its own.
    namesLost_ = bus.connection().addMatch(kNameLostRule, [this](sdbus::Message& message) {
        // Called inside a dispatch: the end of the connection is posted, so
        // that what it destroys is not in use by the dispatch.
        try {
            std::string name, oldOwner, newOwner;
            message >> name >> oldOwner >> newOwner;
            if (newOwner.empty() && entries_.count(name) != 0) {
                postToLoop([name](BusPeerRegistry& registry) { registry.vanished(name); });
            }
        } catch (const std::exception& e) {
            ov::platform::systemLog("[BusPeerRegistry] unreadable NameOwnerChanged: %s", e.what());
        }
    });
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
    namesLost_.reset();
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
    // The names-lost watch is already in place: a caller that goes before
    // the next step makes it fail, and one that goes after is seen by the
    // watch.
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
        // Nothing is kept for a caller that has gone.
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
}

void BusPeerRegistry::end(std::map<std::string, std::unique_ptr<Entry>>::iterator it)
{
    std::unique_ptr<Entry> entry = std::move(it->second);
    entries_.erase(it);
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
