#pragma once
// The answer of getDeviceControls: a camera's standard UVC controls as its
// VideoControl descriptors announce them (the camera terminals' and
// processing units' bmControls), each with the limits and the value the
// camera reports for it. Camera input: any descriptor set libuvc parses and
// any answer (or none) to the GET requests.

#include <libuvc/libuvc.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace device_helper {

// One standard control of the USB Video Class: where its bit sits in its
// entity's bmControls (the bits do not follow the selectors), its selector,
// the name clients use and the layout of its value.
struct StandardControl {
    enum class Entity { kCameraTerminal, kProcessingUnit };
    Entity entity;
    uint8_t bit;
    uint8_t selector;
    const char* name;
    // The value's fields in order, little-endian: "u8", "s16", "s32,s32", ...
    const char* layout;
    // How a client shows and checks it: "integer", "boolean", "menu" (a
    // number from a small list) or "bitmap" (one bit of GET_RES's bitmap).
    const char* type;
};

// Every standard control this daemon names.
std::span<const StandardControl> standardControls();

// Bytes of a layout ("s8,u8,u8" is 3); 0 for a layout it does not know.
std::size_t layoutSize(const char* layout);

// A control a camera announced: the entity's unit id and the control.
struct AnnouncedControl {
    uint8_t unit;
    const StandardControl* control;
};

// The standard controls whose bits are set in the camera terminals' and
// processing units' bmControls, in descriptor order, each entity's in bit
// order. Bits of no standard control are left out.
std::vector<AnnouncedControl> announcedControls(const uvc_input_terminal_t* terminals,
                                                const uvc_processing_unit_t* units);

// One GET request (GET_CUR 0x81 ... GET_DEF 0x87) into data[0, length):
// the bytes received, or a negative libusb error.
using ControlGet = std::function<int(uint8_t unit, uint8_t selector, uint8_t request, uint8_t* data, uint16_t length)>;

// The JSON array of the announced controls, each an object of "name",
// "unit", "selector", "entity" ("camera" or "processing"), "size", "layout",
// "type", "info" (the GET_INFO byte), "readOnly" (no SET_CUR), "autoUpdate"
// (disabled by an automatic mode, or changed by the camera itself), then
// "min", "max", "step", "default" and "current": a number for a one-field
// layout, an array of numbers otherwise, null when the camera did not answer
// that request with exactly the control's size. A name a second entity of
// the same kind announces again carries "_" and its unit id. Once a request
// times out no further request is sent (the rest are null): a camera that
// stopped answering holds the listing for one time-out, not one per request.
// `count` receives the number of controls. Any thread.
std::string deviceControlsJson(const std::vector<AnnouncedControl>& controls, const ControlGet& get, int& count);

}  // namespace device_helper
