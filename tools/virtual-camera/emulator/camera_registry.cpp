/*
 * Plugs emulated cameras into the testbed and out again, each under a unique name. add() prepares
 * the device, its ioctl handler and its node before announcing it; remove() takes them down and
 * keeps the spec, which replug() feeds back to add(). The maps have no lock, so a camera's unplug
 * callback only queues its name and leaves the removal to the main context.
 */
#include "emulator/camera_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "emulator/usbfs_ioctl.h"

namespace ovtest::vcam {

namespace {

constexpr unsigned kDevicesPerBus = 126;  // device numbers 2..127; 1 is the root hub

}  // namespace

CameraRegistry::CameraRegistry(Testbed& testbed) : testbed_(testbed) { unplugs_->registry = this; }

// The pointer is cleared first because a queued unplug callback may outlive the registry: it holds
// the queue, finds null here and does nothing.
CameraRegistry::~CameraRegistry() {
  {
    std::lock_guard<std::mutex> lock(unplugs_->mutex);
    unplugs_->registry = nullptr;
  }
  shutdown();
}

gboolean CameraRegistry::runQueuedUnplugs(gpointer data) {
  auto* queue = static_cast<std::shared_ptr<UnplugQueue>*>(data);
  std::vector<std::string> names;
  CameraRegistry* registry = nullptr;
  {
    // The names are swapped out so that remove() runs without the lock, which camera callbacks
    // also take.
    std::lock_guard<std::mutex> lock((*queue)->mutex);
    names.swap((*queue)->names);
    registry = (*queue)->registry;
  }
  for (const std::string& name : names) {
    // A name may be queued twice or its camera removed meanwhile; remove() would then throw inside
    // a GLib callback.
    if (!registry || !registry->cameras_.count(name)) continue;
    spdlog::info("camera {}: unplugged by fault", name);
    registry->remove(name);
  }
  return G_SOURCE_REMOVE;
}

CameraRegistry::Added CameraRegistry::add(const CameraSpec& spec, std::string name) {
  validate(spec);
  if (name.empty()) {
    do name = fmt::format("cam{}", nextName_++);
    while (cameras_.count(name));
  } else if (cameras_.count(name)) {
    throw std::invalid_argument(fmt::format("a camera named '{}' is already attached", name));
  }
  const unsigned address = nextAddress_++;
  if (address / kDevicesPerBus >= 255) throw std::runtime_error("no USB address left");
  Entry entry;
  entry.spec = spec;
  // Addresses are not reused, even after a failed attach. Address 0 becomes bus 1 device 2, 125
  // becomes bus 1 device 127, and 126 starts bus 2 at device 2.
  entry.placement = placementFor(1 + address / kDevicesPerBus, 2 + address % kDevicesPerBus);

  std::weak_ptr<UnplugQueue> queue = unplugs_;
  entry.device = std::make_shared<VirtualDevice>(name, spec, [queue, name] {
    auto q = queue.lock();
    if (!q) return;
    {
      std::lock_guard<std::mutex> lock(q->mutex);
      q->names.push_back(name);
    }
    // The heap-allocated shared_ptr keeps the queue alive until the callback has run; the destroy
    // notifier then frees it.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runQueuedUnplugs, new std::shared_ptr<UnplugQueue>(q),
                               [](gpointer p) { delete static_cast<std::shared_ptr<UnplugQueue>*>(p); });
  });
  entry.handler = umockdev_ioctl_base_new();
  bindUsbfs(entry.handler, entry.device);

  const std::string node = testbed_.hostPath(entry.placement.devnode);
  try {
    const std::string dir = node.substr(0, node.rfind('/'));
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) throw std::runtime_error("cannot create " + dir);
    testbed_.attachIoctl(entry.placement.devnode, entry.handler);
    entry.device->attachNode(node);
    // Comes last because it announces the camera: a client reacting to the uevent needs the node
    // and its ioctl handler in place.
    testbed_.addUsbDevice(entry.placement, spec, entry.device->descriptors());
  } catch (...) {
    release(entry);
    unlink(node.c_str());
    throw;
  }
  spdlog::info("camera {}: attached as {} ({:04x}:{:04x})", name, entry.placement.devnode, spec.vendorId,
               spec.productId);
  Added added{name, entry.placement};
  cameras_.emplace(name, std::move(entry));
  // A new camera under this name replaces the remembered one, so replug() no longer offers the old
  // spec.
  unplugged_.erase(name);
  return added;
}

// Also cleans up a partly attached entry from add(). The device thread stops before its handler is
// detached and unreferenced.
void CameraRegistry::release(Entry& entry) {
  if (entry.device) entry.device->stopThread();
  if (entry.handler) {
    testbed_.detachIoctl(entry.placement.devnode);
    g_object_unref(entry.handler);
    entry.handler = nullptr;
  }
  entry.device.reset();
}

void CameraRegistry::remove(const std::string& name) {
  const auto it = cameras_.find(name);
  if (it == cameras_.end()) throw std::invalid_argument(fmt::format("no camera named '{}'", name));
  // Moved out of the map first, so the name is already free while the teardown runs.
  Entry entry = std::move(it->second);
  cameras_.erase(it);
  // Like the kernel: URBs end first, then "remove" while sysfs still exists.
  entry.device->disconnect();
  testbed_.removeUsbDevice(entry.placement);
  release(entry);
  unplugged_[name] = std::move(entry.spec);
  spdlog::info("camera {}: removed", name);
}

CameraRegistry::Added CameraRegistry::replug(const std::string& name) {
  if (name.empty()) {
    if (unplugged_.size() != 1)
      throw std::invalid_argument(
          fmt::format("{} cameras are unplugged: name one", unplugged_.size()));
    return replug(unplugged_.begin()->first);
  }
  const auto it = unplugged_.find(name);
  if (it == unplugged_.end())
    throw std::invalid_argument(fmt::format("no unplugged camera named '{}'", name));
  // Copied because add() erases this map element.
  const CameraSpec spec = it->second;
  return add(spec, name);
}

VirtualDevice& CameraRegistry::camera(const std::string& name) {
  const auto it = cameras_.find(name);
  if (it == cameras_.end()) throw std::invalid_argument(fmt::format("no camera named '{}'", name));
  return *it->second.device;
}

std::vector<std::string> CameraRegistry::names() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : cameras_) names.push_back(name);
  return names;
}

// Remembers no specs for replug(). The destructor's repeat call finds an empty map.
void CameraRegistry::shutdown() {
  for (auto& [name, entry] : cameras_) release(entry);
  cameras_.clear();
}

}  // namespace ovtest::vcam
