// The cameras attached to the emulated bus, by name: plugging in (sysfs,
// device node, usbfs emulation, "add" uevent) and unplugging. Main thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <umockdev.h>

#include "common/camera_spec.h"
#include "emulator/testbed.h"
#include "emulator/virtual_device.h"

namespace ovtest::vcam {

class CameraRegistry {
 public:
  explicit CameraRegistry(Testbed& testbed);
  ~CameraRegistry();
  CameraRegistry(const CameraRegistry&) = delete;
  CameraRegistry& operator=(const CameraRegistry&) = delete;

  struct Added {
    std::string name;
    UsbPlacement placement;
  };
  // Plugs in a camera; returns once its "add" uevent has been sent.
  // An empty name is replaced by "cam<N>". Throws on a bad spec or name.
  Added add(const CameraSpec& spec, std::string name = {});
  // Unplugs; returns once the "remove" uevent has been sent and sysfs and
  // the node are gone.
  void remove(const std::string& name);
  // Plugs an unplugged camera in again under its name, with the description
  // it had (a camera unplugged by a fault too). An empty name: the only
  // camera unplugged. Throws std::invalid_argument when there is none such.
  Added replug(const std::string& name = {});
  VirtualDevice& camera(const std::string& name);  // throws std::invalid_argument
  std::vector<std::string> names() const;
  // Stops every camera without uevents (emulator exit).
  void shutdown();

 private:
  struct Entry {
    CameraSpec spec;
    std::shared_ptr<VirtualDevice> device;
    UsbPlacement placement;
    UMockdevIoctlBase* handler = nullptr;
  };
  // Unplugs requested by cameras' own threads (unplug fault), run on the
  // main loop.
  struct UnplugQueue {
    std::mutex mutex;
    std::vector<std::string> names;
    CameraRegistry* registry = nullptr;
  };
  static gboolean runQueuedUnplugs(gpointer data);
  void release(Entry& entry);

  Testbed& testbed_;
  std::map<std::string, Entry> cameras_;
  std::map<std::string, CameraSpec> unplugged_;  // by name, for replug
  std::shared_ptr<UnplugQueue> unplugs_ = std::make_shared<UnplugQueue>();
  unsigned nextName_ = 0;
  unsigned nextAddress_ = 0;
};

}  // namespace ovtest::vcam
