// enumerateDevices: the attached cameras of vendor 0x04FC as a JSON array,
// read through a libuvc context of its own that is released before returning.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "device_helper_service_impl.h"

namespace device_helper {

namespace {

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

std::string DeviceHelperServiceImpl::enumerateDevices()
{
    uvc_context_t* context = nullptr;
    if (uvc_init(&context, nullptr) != UVC_SUCCESS || context == nullptr) {
        return "[]";
    }
    uvc_device_t** list = nullptr;
    if (uvc_get_device_list(context, &list) != UVC_SUCCESS || list == nullptr) {
        uvc_exit(context);
        return "[]";
    }

    std::string json = "[";
    bool first = true;
    for (uvc_device_t** entry = list; *entry != nullptr; ++entry) {
        uvc_device_descriptor_t* descriptor = nullptr;
        if (uvc_get_device_descriptor(*entry, &descriptor) != UVC_SUCCESS || descriptor == nullptr) {
            continue;
        }
        if (descriptor->idVendor == kCameraVendorId) {
            if (!first) {
                json += ',';
            }
            appendDevice(json, *descriptor, uvc_get_bus_number(*entry), uvc_get_device_address(*entry));
            first = false;
        }
        uvc_free_device_descriptor(descriptor);
    }
    json += ']';

    uvc_free_device_list(list, 1);
    uvc_exit(context);
    return json;
}

}  // namespace device_helper
