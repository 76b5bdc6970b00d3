#include "bus_peer_registry.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <new>
#include <system_error>
#include <utility>

#include "app/process/device_daemon/front/bus_peer.h"
#include "app/process/device_daemon/front/device_helper_bus_front.h"
#include "bus_client_proxy.h"
#include "bus_connection.h"
#include "bus_peer_credentials.h"
#include "bus_send_ledger.h"
#include "framework/bus_interface/bus_names.h"
#include "platform/event_loop.h"
#include "platform/serial_queue.h"
#include "platform/system_log.h"

namespace device_daemon {
namespace {

constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
constexpr const char* kCredentialsUnavailable = "client credentials unavailable";
constexpr const char* kProcessCredentialsUnavailable = "client process credentials unavailable";
constexpr const char* kTooManyConnections = "too many client connections";
constexpr auto kCredentialsTimeout = std::chrono::seconds(5);

// Every name that loses its owner. A unique name is never owned again, so
// its loss is the end of its connection; names nobody here knows (other
// clients of the bus, well-known names) are ignored.
constexpr const char* kNameLostRule = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg2=''";

// The listener's rejection line, for the refusals the glue decides itself
// (the process cannot be read, the admission failed): the identifier is not
// known then.
void logRejection(pid_t pid, const std::string& reason)
{
    ov::platform::systemLog("[DeviceHelperXpcListener] Rejecting XPC connection pid=%d id=(null) reason=%s",
                            static_cast<int>(pid), reason.c_str());
}

using CallerCredentials = BusPeerRegistry::CallerCredentials;

std::optional<CallerCredentials> readCredentials(std::map<std::string, sdbus::Variant>& credentials)
{
    const auto pid = credentials.find("ProcessID");
    const auto uid = credentials.find("UnixUserID");
    if (pid == credentials.end() || uid == credentials.end() || !pid->second.containsValueOfType<uint32_t>() ||
        !uid->second.containsValueOfType<uint32_t>()) {
        return std::nullopt;
    }
    CallerCredentials caller;
    caller.pid = static_cast<pid_t>(pid->second.get<uint32_t>());
    caller.euid = uid->second.get<uint32_t>();
    const auto processFd = credentials.find("ProcessFD");
    if (processFd != credentials.end() && processFd->second.containsValueOfType<sdbus::UnixFd>()) {
        sdbus::UnixFd fd = processFd->second.get<sdbus::UnixFd>();
        if (fd.isValid()) {
            caller.pidfd = std::make_shared<ov::platform::UniqueFd>(fd.release());
        }
    }
    return caller;
}

}  // namespace

BusPeerRegistry::BusPeerRegistry(BusConnection& bus, sdbus::IObject& object, IDeviceHelperBusListener& listener,
                                 ov::platform::WorkerPool& callPool, BusSendLedger& ledger)
    : bus_(bus), object_(object), listener_(listener), callPool_(callPool), ledger_(ledger),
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
            if (newOwner.empty() && (entries_.count(name) != 0 || ledger_.knows(name))) {
                postToLoop([name](BusPeerRegistry& registry) {
                    registry.ledger_.forget(name);
                    registry.vanished(name);
                });
            }
        } catch (const std::exception& e) {
            ov::platform::systemLog("[BusPeerRegistry] unreadable NameOwnerChanged: %s", e.what());
        }
    });
    ledger_.setCutHandler([this](const std::string& name, std::uint64_t unread) {
        // Called while a message is being sent: the end is posted.
        postToLoop([name, unread](BusPeerRegistry& registry) { registry.cutOff(name, unread); });
    });
}

BusPeerRegistry::~BusPeerRegistry()
{
    assert(bus_.loop().isLoopThread());
    ledger_.setCutHandler(nullptr);
    while (!entries_.empty()) {
        end(entries_.begin());
    }
    // Each queue runs what it holds, the connection's end last; destroying
    // the entry waits for that.
    ending_.clear();
    namesLost_.reset();
    // Credential questions still on their way are dropped with the proxy.
    busDaemon_.reset();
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

BusPeerRegistry::Entry& BusPeerRegistry::admit(const sdbus::MethodCall& call)
{
    const std::string sender = call.getSender();
    if (Entry* entry = find(sender)) {
        if (entry->state == State::Unplaced || entry->state == State::Unsettled) {
            startAdmission(*entry);
        }
        return *entry;
    }
    auto entry = std::make_unique<Entry>();
    entry->session = std::make_shared<BusPeerSession>(sender);
    entry->session->proxy = BusClientProxy::create(bus_, object_, ledger_, sender);
    entry->queue = std::make_unique<ov::platform::SerialQueue>(callPool_, "bus-call " + sender);
    Entry& raw = *entry;
    entries_.emplace(sender, std::move(entry));
    askCredentials(sender);
    return raw;
}

bool BusPeerRegistry::queueCall(Entry& entry, HeldCall call)
{
    if (entry.state == State::Querying) {
        entry.held.push_back(std::move(call));
        return true;
    }
    return entry.queue->post(std::move(call.run));
}

void BusPeerRegistry::askCredentials(const std::string& name)
{
    if (credentialQueries_ >= kMaxCredentialQueries) {
        waitingForCredentials_.push_back(name);
        return;
    }
    ++credentialQueries_;
    try {
        // The bus's own record of the caller's socket credentials, in one
        // round trip; the reply comes on the loop like any message.
        busDaemon_->callMethodAsync("GetConnectionCredentials")
            .onInterface("org.freedesktop.DBus")
            .withArguments(name)
            .withTimeout(kCredentialsTimeout)
            .uponReplyInvoke([weak = std::weak_ptr<BusPeerRegistry*>(self_),
                              name](const sdbus::Error* error, std::map<std::string, sdbus::Variant> credentials) {
                const std::shared_ptr<BusPeerRegistry*> self = weak.lock();
                if (!self) {
                    return;
                }
                std::optional<CallerCredentials> caller;
                if (error == nullptr) {
                    try {
                        caller = readCredentials(credentials);
                    } catch (const std::exception&) {
                        caller.reset();
                    }
                }
                // Inside a dispatch: the outcome is posted, like the end of a
                // connection.
                (*self)->postToLoop([name, caller = std::move(caller)](BusPeerRegistry& registry) {
                    --registry.credentialQueries_;
                    registry.credentialsArrived(name, caller ? &*caller : nullptr);
                    registry.askWaitingCredentials();
                });
            });
        bus_.refresh();
    } catch (const std::exception& e) {
        postToLoop([name](BusPeerRegistry& registry) {
            --registry.credentialQueries_;
            registry.credentialsArrived(name, nullptr);
            registry.askWaitingCredentials();
        });
    }
}

void BusPeerRegistry::askWaitingCredentials()
{
    while (credentialQueries_ < kMaxCredentialQueries && !waitingForCredentials_.empty()) {
        const std::string name = std::move(waitingForCredentials_.front());
        waitingForCredentials_.pop_front();
        const Entry* entry = find(name);
        if (entry != nullptr && entry->state == State::Querying) {
            askCredentials(name);
        }
    }
}

void BusPeerRegistry::credentialsArrived(const std::string& name, const CallerCredentials* caller)
{
    const auto it = entries_.find(name);
    if (it == entries_.end() || it->second->state != State::Querying) {
        return;  // gone meanwhile
    }
    Entry& entry = *it->second;
    if (caller == nullptr) {
        // The caller has gone (or the bus cannot say who it is): nothing is
        // kept, and its held calls go unanswered with it.
        logRejection(0, kCredentialsUnavailable);
        end(it);
        return;
    }
    entry.pid = caller->pid;
    entry.euid = caller->euid;
    entry.pidfd = caller->pidfd;
    startAdmission(entry);
}

bool BusPeerRegistry::takePlace(Entry& entry)
{
    if (entry.holdsPlace) {
        return true;
    }
    std::size_t& ofUid = placesByUid_[entry.euid];
    if (placesTaken_ >= kMaxConnections || ofUid >= kMaxConnectionsPerUid) {
        if (ofUid == 0) {
            placesByUid_.erase(entry.euid);
        }
        return false;
    }
    ++placesTaken_;
    ++ofUid;
    entry.holdsPlace = true;
    return true;
}

void BusPeerRegistry::givePlace(Entry& entry)
{
    if (!entry.holdsPlace) {
        return;
    }
    entry.holdsPlace = false;
    --placesTaken_;
    const auto it = placesByUid_.find(entry.euid);
    if (it != placesByUid_.end() && --it->second == 0) {
        placesByUid_.erase(it);
    }
}

void BusPeerRegistry::startAdmission(Entry& entry)
{
    std::vector<HeldCall> held = std::move(entry.held);
    entry.held.clear();
    if (!takePlace(entry)) {
        entry.state = State::Unplaced;
        if (unplacedRefusals_++ % 100 == 0) {
            ov::platform::systemLog(
                "[BusPeerRegistry] refusing %s of uid %u: %zu client connections, %zu of that uid (%llu refused)",
                entry.session->uniqueName.c_str(), static_cast<unsigned>(entry.euid), placesTaken_,
                placesByUid_.count(entry.euid) != 0 ? placesByUid_.at(entry.euid) : std::size_t{0},
                static_cast<unsigned long long>(unplacedRefusals_));
        }
        for (HeldCall& call : held) {
            call.refuse({kLimitsExceeded, kTooManyConnections});
        }
        return;
    }
    entry.state = State::Admitting;
    bool queued = false;
    try {
        queued = entry.queue->post([this, session = entry.session, pid = entry.pid, euid = entry.euid,
                                    pidfd = entry.pidfd] { admitOnQueue(session, pid, euid, pidfd); });
    } catch (const std::exception& e) {
        ov::platform::systemLog("[BusPeerRegistry] cannot queue the admission of %s: %s",
                                entry.session->uniqueName.c_str(), e.what());
    }
    if (!queued) {
        // No thread for it, or the daemon is ending: the next call tries again.
        givePlace(entry);
        entry.state = State::Unsettled;
        for (HeldCall& call : held) {
            call.refuse({kLimitsExceeded, "the daemon cannot admit the client now"});
        }
        return;
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
        bool posted = false;
        try {
            posted = entry.queue->post(std::move(held[i].run));
        } catch (const std::exception&) {
            posted = false;
        }
        if (!posted) {
            held[i].refuse({kLimitsExceeded, "the daemon cannot queue the call"});
        }
    }
}

void BusPeerRegistry::admitOnQueue(const std::shared_ptr<BusPeerSession>& session, pid_t pid, uid_t euid,
                                   const std::shared_ptr<ov::platform::UniqueFd>& busPidfd)
{
    session->service.reset();
    session->rejection.clear();
    session->rejectedForGood = false;

    State outcome = State::Rejected;
    std::string reason;
    bool logged = false;  // the listener logs its own decisions

    // The bus's pidfd pins the process it vouched for; without one, ours is
    // taken now (a pid reused before this cannot be told apart).
    ov::platform::UniqueFd own;
    int pidfd = busPidfd && *busPidfd ? busPidfd->get() : -1;
    int error = 0;
    if (pidfd < 0) {
        // Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
        own.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        error = own ? 0 : errno;
        pidfd = own.get();
    }
    std::optional<ProcessGroups> groups;
    if (pidfd >= 0) {
        groups = readProcessGroups(pid, pidfd, &error);
    }
    if (!groups) {
        reason = kProcessCredentialsUnavailable;
        outcome = isPassingFailure(error) ? State::Unsettled : State::Rejected;
    } else {
        BusPeer peer;
        peer.uniqueName = session->uniqueName;
        peer.pid = pid;
        peer.uid = euid;
        peer.gid = groups->gid;
        peer.groups = groups->groups;
        peer.pidfd = pidfd;
        try {
            IDeviceHelperBusListener::Admission admission = listener_.shouldAcceptNewConnection(peer, session->proxy);
            session->service = std::move(admission.service);
            if (session->service) {
                outcome = State::Admitted;
            } else {
                reason = std::move(admission.reason);
                logged = true;
            }
        } catch (const std::exception& e) {
            ov::platform::systemLog("[BusPeerRegistry] admission of %s failed: %s", peer.uniqueName.c_str(), e.what());
            session->service.reset();
            reason = "client admission failed";
            // No thread or no memory for the connection's objects: a passing
            // shortage. Anything else says something about the client.
            const bool passing = dynamic_cast<const std::system_error*>(&e) != nullptr ||
                                 dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
            outcome = passing ? State::Unsettled : State::Rejected;
        }
    }
    if (outcome != State::Admitted && !logged) {
        logRejection(pid, reason);
    }
    session->rejection = reason;
    session->rejectedForGood = outcome == State::Rejected;
    postToLoop([name = session->uniqueName, outcome, reason](BusPeerRegistry& registry) {
        registry.decided(name, outcome, reason);
    });
}

void BusPeerRegistry::decided(const std::string& name, State outcome, const std::string& rejection)
{
    Entry* entry = find(name);
    if (entry == nullptr) {
        return;  // already gone
    }
    entry->state = outcome;
    entry->rejection = rejection;
    if (outcome != State::Admitted) {
        givePlace(*entry);
    }
}

void BusPeerRegistry::vanished(const std::string& name)
{
    const auto it = entries_.find(name);
    if (it != entries_.end()) {
        end(it);
    }
}

void BusPeerRegistry::cutOff(const std::string& name, std::uint64_t unread)
{
    ov::platform::systemLog("[BusPeerRegistry] %s has not read %llu bytes sent to it: dropping the connection",
                            name.c_str(), static_cast<unsigned long long>(unread));
    vanished(name);
}

void BusPeerRegistry::end(EntryMap::iterator it)
{
    std::unique_ptr<Entry> entry = std::move(it->second);
    entries_.erase(it);
    givePlace(*entry);
    entry->session->proxy->close();
    // Calls still held for the credentials go unanswered with the connection.
    entry->held.clear();

    const std::uint64_t endingId = nextEndingId_++;
    auto endConnection = [this, session = entry->session, endingId] {
        if (std::shared_ptr<IDeviceHelperBusService> service = std::move(session->service)) {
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
