#pragma once
// A configuration descriptor set cut into libusb's records the way libusb
// 1.0.26 cuts what it reads from a device, for fuzzers that feed descriptor
// bytes to code written against those records:
// - the set starts with a configuration descriptor (type 2, at least 9 bytes,
//   no longer than the set), else libusb refuses it (config() is null);
// - descriptors follow one another by bLength; one shorter than 2 bytes ends
//   the set (libusb fails), one longer than the rest ends it (libusb keeps
//   what it has);
// - an interface descriptor (type 4, at least 9 bytes, at most 30 endpoints)
//   with the number of the interface before it is that interface's next
//   alternate setting, otherwise it starts the next interface (at most the
//   configuration's bNumInterfaces, which may not exceed 32);
// - up to bNumEndpoints endpoint descriptors (type 5, at least 7 bytes)
//   follow their interface descriptor; bNumEndpoints is what was found;
// - every other descriptor is an "extra" of the endpoint or interface
//   descriptor before it (of the configuration before the first interface),
//   and each extra block is a heap copy of exactly its bytes, so that a read
//   past it shows under AddressSanitizer.

#include <libusb-1.0/libusb.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace fuzzsupport {

class DescriptorSet {
public:
    DescriptorSet(const uint8_t* data, size_t size)
    {
        if (size < LIBUSB_DT_CONFIG_SIZE || data[1] != LIBUSB_DT_CONFIG || data[0] < LIBUSB_DT_CONFIG_SIZE ||
            data[0] > size || data[4] > 32)
            return;
        const size_t maxInterfaces = data[4];
        config_.bLength = data[0];
        config_.bDescriptorType = data[1];
        config_.wTotalLength = static_cast<uint16_t>(data[2] | data[3] << 8);
        config_.bConfigurationValue = data[5];
        config_.MaxPower = data[8];
        size_t offset = data[0];
        Extra* extra = nullptr;
        bool failed = false;
        while (offset + 2 <= size) {
            const uint8_t* d = data + offset;
            const size_t length = d[0];
            if (length < 2) {
                failed = true;
                break;
            }
            if (length > size - offset)
                break;
            offset += length;
            Alt* alt = interfaces_.empty() ? nullptr : &interfaces_.back().alts.back();
            if (d[1] == LIBUSB_DT_INTERFACE && length >= LIBUSB_DT_INTERFACE_SIZE && d[4] <= 30) {
                if (interfaces_.empty() || interfaces_.back().number != d[2]) {
                    if (interfaces_.size() == maxInterfaces)
                        break;
                    interfaces_.push_back(Interface{d[2], {}});
                }
                Alt& next = interfaces_.back().alts.emplace_back();
                next.descriptor = libusb_interface_descriptor{d[0], d[1], d[2], d[3],    d[4],    d[5],
                                                              d[6], d[7], d[8], nullptr, nullptr, 0};
                next.wantedEndpoints = d[4];
                extra = &next.extra;
            } else if (d[1] == LIBUSB_DT_ENDPOINT && length >= LIBUSB_DT_ENDPOINT_SIZE && alt != nullptr &&
                       alt->endpoints.size() < alt->wantedEndpoints) {
                libusb_endpoint_descriptor& endpoint = alt->endpoints.emplace_back();
                endpoint.bLength = d[0];
                endpoint.bDescriptorType = d[1];
                endpoint.bEndpointAddress = d[2];
                endpoint.bmAttributes = d[3];
                endpoint.wMaxPacketSize = static_cast<uint16_t>(d[4] | d[5] << 8);
                endpoint.bInterval = d[6];
                if (length >= LIBUSB_DT_ENDPOINT_AUDIO_SIZE) {
                    endpoint.bRefresh = d[7];
                    endpoint.bSynchAddress = d[8];
                }
                alt->endpointExtras.emplace_back();
                extra = &alt->endpointExtras.back();
            } else if (d[1] == LIBUSB_DT_INTERFACE || d[1] == LIBUSB_DT_ENDPOINT || d[1] == LIBUSB_DT_CONFIG ||
                       d[1] == LIBUSB_DT_DEVICE) {
                break;  // a descriptor of these kinds out of place ends libusb's parse
            } else {
                Extra& to = extra ? *extra : configExtra_;
                to.insert(to.end(), d, d + length);
            }
        }
        if (failed)
            return;
        build();
    }

    DescriptorSet(const DescriptorSet&) = delete;
    DescriptorSet& operator=(const DescriptorSet&) = delete;

    // Null when libusb would refuse the set.
    const libusb_config_descriptor* config() const { return built_ ? &config_ : nullptr; }

    // The first alternate setting of the first VideoControl interface (class
    // 0x0e, subclass 1), as libuvc looks for it; null when there is none.
    const libusb_interface_descriptor* videoControlInterface() const
    {
        if (!built_)
            return nullptr;
        for (int i = 0; i < config_.bNumInterfaces; ++i) {
            const libusb_interface_descriptor& first = config_.interface[i].altsetting[0];
            if (first.bInterfaceClass == 0x0e && first.bInterfaceSubClass == 1)
                return &first;
        }
        return nullptr;
    }

private:
    using Extra = std::vector<unsigned char>;
    struct Alt {
        libusb_interface_descriptor descriptor{};
        size_t wantedEndpoints = 0;
        Extra extra;
        std::vector<libusb_endpoint_descriptor> endpoints;
        std::deque<Extra> endpointExtras;  // stable addresses while growing
        std::vector<std::vector<unsigned char>> copies;
    };
    struct Interface {
        uint8_t number;
        std::deque<Alt> alts;
    };

    // Exact-size heap copy of a block, or null for an empty one.
    static const unsigned char* copyOf(Extra& block, std::vector<std::vector<unsigned char>>& copies, int& length)
    {
        length = static_cast<int>(block.size());
        if (block.empty())
            return nullptr;
        copies.emplace_back(block.begin(), block.end());
        return copies.back().data();
    }

    void build()
    {
        for (Interface& interface : interfaces_) {
            std::vector<libusb_interface_descriptor>& descriptors = altDescriptors_.emplace_back();
            for (Alt& alt : interface.alts) {
                alt.copies.reserve(alt.endpoints.size() + 1);
                for (size_t e = 0; e < alt.endpoints.size(); ++e)
                    alt.endpoints[e].extra = copyOf(alt.endpointExtras[e], alt.copies, alt.endpoints[e].extra_length);
                alt.descriptor.extra = copyOf(alt.extra, alt.copies, alt.descriptor.extra_length);
                alt.descriptor.bNumEndpoints = static_cast<uint8_t>(alt.endpoints.size());
                alt.descriptor.endpoint = alt.endpoints.empty() ? nullptr : alt.endpoints.data();
                descriptors.push_back(alt.descriptor);
            }
            records_.push_back(libusb_interface{descriptors.data(), static_cast<int>(descriptors.size())});
        }
        config_.bNumInterfaces = static_cast<uint8_t>(records_.size());
        config_.interface = records_.empty() ? nullptr : records_.data();
        config_.extra = copyOf(configExtra_, configCopy_, config_.extra_length);
        built_ = true;
    }

    libusb_config_descriptor config_{};
    Extra configExtra_;
    std::vector<std::vector<unsigned char>> configCopy_;
    std::deque<Interface> interfaces_;
    std::deque<std::vector<libusb_interface_descriptor>> altDescriptors_;
    std::vector<libusb_interface> records_;
    bool built_ = false;
};

}  // namespace fuzzsupport
