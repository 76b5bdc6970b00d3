/*
 * Keeps the daemon's current bus name and the table of running streams, and passes what the bus
 * thread learns to each stream through the atomics of its StreamWatch. Everything in the table
 * changes under one mutex, while a stream reads its own flags without it.
 */
#include "daemon_state.h"

#include <utility>

#include "orvel/device_helper_client.h"

namespace orvel {

std::string DaemonState::owner() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return owner_;
}

bool DaemonState::isOwner(const std::string& sender) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // With no owner, an empty sender would equal owner_, hence the separate test.
    return !owner_.empty() && sender == owner_;
}

void DaemonState::ownerChanged(const std::string& oldOwner, const std::string& newOwner)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Bus loss is final: a late owner change must not bring an owner back.
    if (busLost_) {
        return;
    }
    owner_ = newOwner;
    if (oldOwner.empty() || oldOwner == newOwner) {
        return;
    }
    departed_.insert(oldOwner);
    for (auto& [id, w] : watches_) {
        if (w->daemonName == oldOwner) {
            w->daemonGone.store(true);
        }
    }
}

void DaemonState::busLost()
{
    std::lock_guard<std::mutex> lock(mutex_);
    busLost_ = true;
    owner_.clear();
    for (auto& [id, w] : watches_) {
        w->daemonGone.store(true);
    }
}

bool DaemonState::isBusLost() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return busLost_;
}

std::shared_ptr<StreamWatch> DaemonState::watch(const std::string& deviceId, const std::string& daemonName)
{
    auto w = std::make_shared<StreamWatch>(daemonName);
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the same lock as the insertion, so a daemon's departure is either in departed_
    // already or finds this watch in the table.
    if (busLost_ || daemonName.empty() || departed_.count(daemonName) != 0) {
        w->daemonGone.store(true);
    }
    watches_.emplace(deviceId, w);
    return w;
}

void DaemonState::unwatch(const std::string& deviceId, const std::shared_ptr<StreamWatch>& watch)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto [first, last] = watches_.equal_range(deviceId);
    for (auto it = first; it != last; ++it) {
        // Several streams may share a device id, so the pointer picks the right one.
        if (it->second == watch) {
            watches_.erase(it);
            return;
        }
    }
}

void DaemonState::frameNotice(const FrameNotice& notice)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto [first, last] = watches_.equal_range(notice.deviceId);
    for (auto it = first; it != last; ++it) {
        StreamWatch& w = *it->second;
        w.width.store(notice.width);
        w.height.store(notice.height);
        w.timestampMs.store(notice.timestampMs);
        // Counted last: a reader that sees the new count also sees this notice's size and time, or
        // later ones.
        w.notices.fetch_add(1);
    }
}

void DaemonState::cameraLeft(const std::string& deviceId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto [first, last] = watches_.equal_range(deviceId);
    for (auto it = first; it != last; ++it) {
        it->second->cameraGone.store(true);
    }
}

}  // namespace orvel
