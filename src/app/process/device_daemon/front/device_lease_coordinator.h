#include "framework/thread/mutex.h"
#pragma once

// The daemon-wide device lease: one record saying which client connection
// holds the camera, so that at most one connection uses a device at a time,
// whatever the device. Connections name themselves by their owner id; the
// coordinator only compares and stores strings and knows nothing of devices,
// connections or the bus.
//
// Thread rules
// - Every operation may be called from any thread, by any number of threads at
//   once. Each one holds `mutex` for its whole run, so acquire's check-then-store
//   is atomic: two owners racing for a free lease get one token and one empty
//   string.
// - Lock order: a connection's own mutex (the one guarding its owned device ids
//   and its token) is taken before `mutex`, never after. While holding `mutex`
//   the coordinator calls nothing outside itself except the UUID generator.
//
// No lease times out: a lease still "opening" stays until its holder releases
// it or the holder's connection is cleaned up. Refusals are an empty token or
// false; the coordinator logs nothing and throws nothing of its own.
//
// Device keys and transports are client text that every client reads back in
// the query: texts longer than kMaxTextBytes are refused, so no client can
// make every other client's query answer megabytes.

#include <cstddef>
#include <mutex>
#include <string>

namespace device_daemon {

class DeviceLeaseCoordinator {
public:
    // The longest device key or transport a lease takes.
    static constexpr std::size_t kMaxTextBytes = 4096;

    DeviceLeaseCoordinator() = default;
    DeviceLeaseCoordinator(const DeviceLeaseCoordinator&) = delete;
    DeviceLeaseCoordinator& operator=(const DeviceLeaseCoordinator&) = delete;

    // Grants the lease to `ownerId` for `deviceKey` over `transport` and returns
    // its token: a new upper-case UUID text (36 characters) when no lease
    // exists, in state "opening"; the holder's current token, state unchanged,
    // when the same owner asks again for the same device key and transport.
    // Returns the empty string, changing nothing, when a lease exists for
    // another owner, another device key or another transport, or when the
    // device key or the transport is longer than kMaxTextBytes.
    std::string acquire(const std::string& ownerId, const std::string& deviceKey, const std::string& transport);

    // Marks the lease "opened" and returns true when `ownerId` and `token` are
    // the holder's (device key and transport are not compared). Returns false,
    // changing nothing, for a foreign owner, a wrong token or no lease.
    bool confirm(const std::string& ownerId, const std::string& token);

    // Ends the lease and returns true when `ownerId` and `token` are the
    // holder's. Returns false, changing nothing, for a foreign owner, a wrong
    // token or no lease.
    bool release(const std::string& ownerId, const std::string& token);

    // Ends the lease if `ownerId` holds it, without its token (a connection's
    // clean-up); otherwise does nothing.
    void releaseOwner(const std::string& ownerId);

    // The current lease as JSON without white space: {} when free, otherwise
    // {"deviceKey":"…","transport":"…","state":"…"} in that key order, each
    // value escaped for JSON (quotation mark, reverse solidus and control
    // characters; each byte that starts no well-formed UTF-8 sequence becomes
    // U+FFFD; other bytes copied as they are), so the answer is always UTF-8.
    // Never names the owner or the token: any client may read it.
    std::string query() const;

private:
    // All five strings are empty when no lease exists and are filled and
    // emptied together; a lease exists exactly when `leaseToken` is not empty.
    mutable ov::Mutex mutex;  // guards every field below; innermost lock of the front
    std::string ownerId OV_GUARDED_BY(mutex);  // owner id of the connection holding the lease
    std::string leaseToken OV_GUARDED_BY(mutex);  // token handed to the holder
    std::string deviceKey OV_GUARDED_BY(mutex);  // device key named at acquisition
    std::string transport OV_GUARDED_BY(mutex);  // transport named at acquisition
    std::string state OV_GUARDED_BY(mutex);  // "opening" after acquire, "opened" after confirm

    // Holder's owner id and token both match. `mutex` held.
    bool heldBy(const std::string& owner, const std::string& token) const OV_REQUIRES(mutex);
    // Empties all five strings. `mutex` held.
    void clear() OV_REQUIRES(mutex);
};

// The process's one lease record, created on first use (thread-safe) with no
// lease and destroyed at exit. Any thread.
DeviceLeaseCoordinator& deviceLeaseCoordinator();

}  // namespace device_daemon
