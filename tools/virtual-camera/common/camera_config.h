// Camera descriptions as key files: the emulator's configuration file format
// and the form in which the test fixture hands a camera to the emulator.
//
//   [camera front]            one group per camera, "camera" or "camera NAME"
//   vendor-id = 0x04fc         numbers: decimal or 0x-hex
//   product-id = 0x5a01
//   bcd-usb = 0x0200
//   bcd-device = 0x0100
//   bcd-uvc = 0x0110           0x0100: 26-byte probe, 0x0110: 34, 0x0150: 48
//   manufacturer = ORVEL "Lab" \\ 1      strings: \\ \s \n \t \r \" and \xHH
//   product = Camera\x00\xff             escapes give any byte
//   serial = VC\s1
//   absent-strings = serial              no string descriptor for these
//   format1 = mjpeg                      formats in index order (mjpeg|yuyv|h264|hevc)
//   format1-frames = 1920x1080:333333,666666; 640x480:333333
//                                        WxH:I,I,...[@DEFAULT] listed intervals,
//                                        WxH:MIN-MAX/STEP[@DEFAULT] a continuous range
//                                        @0: the descriptor reports a default of 0
//   interface2-format1 = yuyv            a second streaming interface (same keys)
//   format1-stills = 2592x1944; 1920x1080
//   format2-guid = 4e56313200001000800000aa00389b71
//                                        another GUID (uncompressed, frame-based)
//   forced-format = 0                    1..n: every probe is answered with format n
//   endpoint = bulk                      bulk | isochronous
//   max-payload = 0                      0 = chosen by the camera
//   bulk-max-packet = 512                64 for a full-speed camera
//   streaming-descriptors = interface    interface | endpoint (bulk: after the endpoint)
//   iso-packet-sizes = 128; 512; 1024; 3072
//   pacing = interval                    interval | fast
//   source = generated                   generated | directory
//   frame-directory = /path/to/jpgs
//   still-directory = /path/to/stills
//   jpeg-quality = 85
//   clock-frequency = 48000000
//   status-endpoint = false
//   kernel-driver-interfaces = 0; 1      interfaces with a kernel driver ("uvcvideo")
//   kernel-driver-bound = true           bound at plug-in (false: unbound by an admin)
//   default-controls = true              keep the built-in register table
//   control.1.3 = info=3 len=8 cur=0000000000000000 min=.. max=.. def=.. res=.. announced=false
//                                        announced=false: left out of the entity's bmControls
//
// Keys that are left out keep the defaults of CameraSpec.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/camera_spec.h"

namespace ovtest {

struct NamedCameraSpec {
  std::string name;  // empty when the group is just "camera"
  CameraSpec spec;
};

// One "[camera NAME]" group that parses back to exactly `spec`.
std::string encodeCameraSpec(const CameraSpec& spec, std::string_view name = {});

// Every camera group of a configuration text, in file order, validated.
// Throws std::runtime_error with the group and key at fault.
std::vector<NamedCameraSpec> parseCameraConfig(std::string_view text);
std::vector<NamedCameraSpec> loadCameraConfig(const std::string& path);

// The string escaping of the format (exposed for tests).
std::string escapeConfigString(std::string_view bytes);
std::string unescapeConfigString(std::string_view raw);

}  // namespace ovtest
