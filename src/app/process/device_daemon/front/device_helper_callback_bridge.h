#include "framework/thread/mutex.h"
#pragma once
// DeviceHelperCallbackBridge: what one client connection's callback adapter
// needs to reach the client: the client's proxy and the connection's serial
// frame queue. The connection's service object owns it; the adapter reaches it
// through a weak reference, so a late callback after the connection's objects
// are gone finds nothing and does nothing.
//
// The bridge holds the proxy through a reference of its own: the weak
// references it hands out (to queued frames) lapse the moment the bridge lets
// go of the proxy, however long the bus glue keeps the proxy itself. Frames
// still queued at tear-down therefore find no proxy and are dropped.
//
// Thread rules: clientProxy() and setClientProxy() may be called from any
// thread at once; frameQueue() from any thread (it never changes). The
// destructor drops the proxy, then closes the frame queue and waits for the
// frames on it (which then drop themselves): not from a task of that queue.

#include <memory>
#include <mutex>

namespace ov::platform {
class SerialQueue;
}

namespace device_daemon {

class ClientProxy;

class DeviceHelperCallbackBridge {
public:
    // The label of every connection's frame queue.
    static constexpr const char* kFrameQueueName = "com.orvel.devicehelper.framequeue";

    // `frameQueue` may be null: frames are then sent on the reporting thread.
    DeviceHelperCallbackBridge(std::shared_ptr<ClientProxy> clientProxy,
                               std::unique_ptr<ov::platform::SerialQueue> frameQueue);
    ~DeviceHelperCallbackBridge();

    DeviceHelperCallbackBridge(const DeviceHelperCallbackBridge&) = delete;
    DeviceHelperCallbackBridge& operator=(const DeviceHelperCallbackBridge&) = delete;

    // The proxy as the bridge holds it, or null after tear-down. Any thread.
    std::shared_ptr<ClientProxy> clientProxy() const;
    // Replaces the proxy; null at tear-down. Any thread.
    void setClientProxy(std::shared_ptr<ClientProxy> clientProxy);
    // The connection's frame queue, or null. Any thread.
    ov::platform::SerialQueue* frameQueue() const { return _frameQueue.get(); }

private:
    mutable ov::Mutex _clientProxyMutex;  // guards _clientProxy; a leaf lock
    std::shared_ptr<ClientProxy> _clientProxy OV_GUARDED_BY(_clientProxyMutex);
    const std::unique_ptr<ov::platform::SerialQueue> _frameQueue;
};

}  // namespace device_daemon
