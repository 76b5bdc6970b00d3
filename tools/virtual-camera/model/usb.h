// USB and UVC wire constants the emulated camera uses.
#pragma once

#include <cstdint>
#include <span>

namespace ovtest::vcam {

// Splits the 8-byte setup packet of a control transfer into its fields, and names the request
// codes, payload header bits and fixed interface, endpoint and unit numbers that the camera model
// works with. UvcFunction::control() takes the parsed packet; the direction, type and recipient
// are derived from requestType on demand, so they cannot disagree with it.
struct SetupPacket {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;

  // The 16-bit fields are little-endian on the wire and are joined byte by byte, so the result
  // does not depend on the host's byte order: raw[2] = 0x00 and raw[3] = 0x01 give value 0x0100.
  // The initializer follows the member order, so reordering the fields would break it.
  static SetupPacket parse(std::span<const uint8_t, 8> raw) {
    return {raw[0], raw[1], static_cast<uint16_t>(raw[2] | raw[3] << 8), static_cast<uint16_t>(raw[4] | raw[5] << 8),
            static_cast<uint16_t>(raw[6] | raw[7] << 8)};
  }
  // Bit 7 is the direction. For 0xA1 this is true, type() gives 1 (class) and recipient() gives 1
  // (interface).
  bool isIn() const { return requestType & 0x80; }
  uint8_t type() const { return (requestType >> 5) & 0x03; }  // 0 standard, 1 class
  uint8_t recipient() const { return requestType & 0x1F; }    // 0 device, 1 interface, 2 endpoint
};

namespace usb {
inline constexpr uint8_t kGetStatus = 0x00;
inline constexpr uint8_t kClearFeature = 0x01;
inline constexpr uint8_t kSetAddress = 0x05;
inline constexpr uint8_t kGetDescriptor = 0x06;
inline constexpr uint8_t kGetConfiguration = 0x08;
inline constexpr uint8_t kSetConfiguration = 0x09;
inline constexpr uint8_t kGetInterface = 0x0A;
inline constexpr uint8_t kSetInterface = 0x0B;
inline constexpr uint8_t kDescDevice = 0x01;
inline constexpr uint8_t kDescConfiguration = 0x02;
inline constexpr uint8_t kDescString = 0x03;
}  // namespace usb

namespace uvc {
inline constexpr uint8_t kSetCur = 0x01;
inline constexpr uint8_t kGetCur = 0x81;
inline constexpr uint8_t kGetMin = 0x82;
inline constexpr uint8_t kGetMax = 0x83;
inline constexpr uint8_t kGetRes = 0x84;
inline constexpr uint8_t kGetLen = 0x85;
inline constexpr uint8_t kGetInfo = 0x86;
inline constexpr uint8_t kGetDef = 0x87;

inline constexpr uint8_t kVsProbe = 0x01;
inline constexpr uint8_t kVsCommit = 0x02;
inline constexpr uint8_t kVsStillProbe = 0x03;
inline constexpr uint8_t kVsStillCommit = 0x04;
inline constexpr uint8_t kVsStillTrigger = 0x05;

// Payload header bits (second header byte).
inline constexpr uint8_t kFid = 0x01;
inline constexpr uint8_t kEof = 0x02;
inline constexpr uint8_t kPts = 0x04;
inline constexpr uint8_t kScr = 0x08;
inline constexpr uint8_t kStill = 0x20;
inline constexpr uint8_t kError = 0x40;
inline constexpr uint8_t kEoh = 0x80;
// 2 bytes of length and flags, 4 of presentation time and 6 of source clock, so it holds only for
// payloads with both kPts and kScr set.
inline constexpr uint8_t kHeaderLength = 12;
}  // namespace uvc

// Fixed layout of the emulated camera.
inline constexpr uint8_t kControlInterface = 0;
inline constexpr uint8_t kStreamingInterface = 1;
inline constexpr uint8_t kSecondStreamingInterface =
    2;  // only with CameraSpec::secondInterfaceFormats
// Bit 7 of an endpoint address marks IN and the low four bits are the number, so 0x83 is IN
// endpoint 3.
inline constexpr uint8_t kSecondVideoEndpoint = 0x83;
inline constexpr uint8_t kVideoEndpoint = 0x81;
inline constexpr uint8_t kStatusEndpoint = 0x82;
// Terminal and unit ids share one number space in the VideoControl interface, so they must stay
// distinct and nonzero.
inline constexpr uint8_t kInputTerminalId = 1;
inline constexpr uint8_t kExtensionUnitId = 2;
inline constexpr uint8_t kOutputTerminalId = 3;
inline constexpr uint8_t kEncodingUnitId = 4;  // UVC 1.5 cameras only
// Between the camera terminal and the extension unit; its controls are the
// register table's unit 5 entries.
inline constexpr uint8_t kProcessingUnitId = 5;
inline constexpr uint16_t kStatusMaxPacket = 16;

}  // namespace ovtest::vcam
