#include "device_helper_callback_bridge.h"

#include "client_proxy.h"
#include "platform/serial_queue.h"

namespace device_daemon {

namespace {

// A reference to `proxy` with a control block of the bridge's own: weak
// references taken from it expire when the bridge (and any sender that locked
// one) lets go, not when the last holder of the proxy does.
std::shared_ptr<ClientProxy> bridgeReference(std::shared_ptr<ClientProxy> proxy)
{
    if (!proxy)
        return nullptr;
    ClientProxy* raw = proxy.get();
    return std::shared_ptr<ClientProxy>(raw, [keep = std::move(proxy)](ClientProxy*) mutable { keep.reset(); });
}

}  // namespace

DeviceHelperCallbackBridge::DeviceHelperCallbackBridge(std::shared_ptr<ClientProxy> clientProxy,
                                                       std::unique_ptr<ov::platform::SerialQueue> frameQueue)
    : _clientProxy(bridgeReference(std::move(clientProxy))), _frameQueue(std::move(frameQueue))
{
}

DeviceHelperCallbackBridge::~DeviceHelperCallbackBridge()
{
    // Drop the proxy first, so that the frames the queue still has to run find
    // none; the queue's own destruction then waits for them.
    setClientProxy(nullptr);
}

std::shared_ptr<ClientProxy> DeviceHelperCallbackBridge::clientProxy() const
{
    ov::MutexLocker lock(_clientProxyMutex);
    return _clientProxy;
}

void DeviceHelperCallbackBridge::setClientProxy(std::shared_ptr<ClientProxy> clientProxy)
{
    std::shared_ptr<ClientProxy> replaced = bridgeReference(std::move(clientProxy));
    {
        ov::MutexLocker lock(_clientProxyMutex);
        _clientProxy.swap(replaced);
    }
    // The previous reference goes here, outside the lock: dropping it may
    // destroy the glue's proxy.
}

}  // namespace device_daemon
