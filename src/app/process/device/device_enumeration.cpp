// enumerateDevices: the attached cameras of vendor 0x04FC as a JSON array,
// read through a libuvc context of its own that is released before returning.

#include "device_enumeration.h"

#include <libuvc/libuvc.h>

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "device_id.h"

namespace device_helper {

namespace {

// Owners of what the enumeration gets from libuvc: the context is released
// last (the list and descriptors are declared after it).
struct ContextExit {
    void operator()(uvc_context_t* context) const { uvc_exit(context); }
};
struct DeviceListFree {
    void operator()(uvc_device_t** list) const { uvc_free_device_list(list, 1); }
};
struct DescriptorFree {
    void operator()(uvc_device_descriptor_t* descriptor) const { uvc_free_device_descriptor(descriptor); }
};

// Appends `text` as a JSON string: '"' and '\' escaped with a reverse
// solidus, bytes below 0x20 as \u00xx, every other byte unchanged. Null is
// written as "".
void appendJsonString(std::string& out, const char* text)
{
    out += '"';
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
}

void appendDevice(std::string& out, const uvc_device_descriptor_t& descriptor, uint8_t bus, uint8_t address)
{
    fmt::format_to(std::back_inserter(out), R"({{"vid":{},"pid":{},"bus":{},"address":{},"serial":)",
                   descriptor.idVendor, descriptor.idProduct, bus, address);
    appendJsonString(out, descriptor.serialNumber);
    out += R"(,"xuSerial":"","manufacturer":)";
    appendJsonString(out, descriptor.manufacturer);
    out += R"(,"product":)";
    appendJsonString(out, descriptor.product);
    out += '}';
}

}  // namespace

std::string enumerateCameraDevices()
{
    uvc_context_t* opened = nullptr;
    if (uvc_init(&opened, nullptr) != UVC_SUCCESS || opened == nullptr) {
        return "[]";
    }
    const std::unique_ptr<uvc_context_t, ContextExit> context(opened);
    uvc_device_t** listed = nullptr;
    if (uvc_get_device_list(context.get(), &listed) != UVC_SUCCESS || listed == nullptr) {
        return "[]";
    }
    const std::unique_ptr<uvc_device_t*, DeviceListFree> list(listed);

    std::string json = "[";
    bool first = true;
    for (uvc_device_t** entry = list.get(); *entry != nullptr; ++entry) {
        uvc_device_descriptor_t* read = nullptr;
        if (uvc_get_device_descriptor(*entry, &read) != UVC_SUCCESS || read == nullptr) {
            continue;
        }
        const std::unique_ptr<uvc_device_descriptor_t, DescriptorFree> descriptor(read);
        if (descriptor->idVendor == kCameraVendorId) {
            if (!first) {
                json += ',';
            }
            appendDevice(json, *descriptor, uvc_get_bus_number(*entry), uvc_get_device_address(*entry));
            first = false;
        }
    }
    json += ']';
    return json;
}

}  // namespace device_helper
