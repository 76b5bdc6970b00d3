// The camera's USB descriptors, built from its CameraSpec.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/camera_spec.h"

namespace ovtest::vcam {

struct DescriptorSet {
  std::vector<uint8_t> device;         // the 18-byte device descriptor
  std::vector<uint8_t> configuration;  // configuration 1 with all its descriptors
  // String descriptors by index; index 0 lists the languages (US English).
  std::map<uint8_t, std::vector<uint8_t>> strings;
  // Alternate settings of the streaming interface: bytes per microframe of
  // alternate setting i + 1. Empty for a bulk camera.
  std::vector<uint16_t> isoAlternates;

  // What the kernel shows as the sysfs "descriptors" attribute.
  std::vector<uint8_t> sysfsDescriptors() const;
};

inline constexpr uint8_t kManufacturerIndex = 1;
inline constexpr uint8_t kProductIndex = 2;
inline constexpr uint8_t kSerialIndex = 3;

// `mjpegBufferMin` raises dwMaxVideoFrameBufferSize of MJPEG frames so that
// every frame of a directory source fits.
DescriptorSet buildDescriptors(const CameraSpec& spec, uint32_t mjpegBufferMin = 0);

uint32_t maxVideoFrameBufferSize(VideoFormat format, uint16_t width, uint16_t height, uint32_t mjpegBufferMin);

// wMaxPacketSize of an isochronous endpoint: bits 10..0 the size of one
// transaction, bits 12..11 the additional transactions per microframe.
uint16_t encodeIsoMaxPacket(uint16_t bytesPerMicroframe);
uint16_t decodeIsoMaxPacket(uint16_t wMaxPacketSize);

}  // namespace ovtest::vcam
