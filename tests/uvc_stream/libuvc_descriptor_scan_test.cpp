// Our replacement of libuvc's VideoControl parse (linked into libuvc's
// device.c.o) on hand-made descriptors: the UVC versions and units it takes,
// where it finds the streaming descriptors, and the malformed descriptors it
// keeps away from libuvc's parsers (which would read past them or through a
// null pointer).

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "app/process/device/libuvc/libuvc_0_0_6_internals.h"

// Runs uvc_parse_vc on byte arrays laid out like USB class-specific descriptors and inspects the
// records it leaves in a DeviceInfo. The small builders make single descriptors, join() strings
// them together, and Camera places the result in a fake libusb configuration that the parser
// reaches through info->config. A VideoControl header naming interface 1 makes the parser scan
// that interface's streaming bytes; formats() then sums up what was kept. Camera releases the
// records with libuvc's own uvc_free_device_info, so parsing and release are exercised together.
extern "C" void uvc_free_device_info(device_helper::libuvc006::DeviceInfo* info);
// Takes one class-specific VideoControl descriptor per call, its length byte first. The tests pass
// a null device, since everything the parse needs here comes from the info and the block.
extern "C" uvc_error_t uvc_parse_vc(uvc_device_t* dev, device_helper::libuvc006::DeviceInfo* info,
                                    const unsigned char* block, size_t blockSize);

namespace device_helper {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes vcHeader(uint16_t bcdUVC, std::vector<unsigned char> interfaces)
{
    // The length is 12 fixed bytes plus one for each interface number, and multi-byte fields are
    // little-endian. The four bytes 0x80, 0x8d, 0x5b, 0x00 are the clock frequency 0x005b8d80 =
    // 6000000, which the version test reads back.
    Bytes b = {static_cast<unsigned char>(12 + interfaces.size()),
               0x24,
               0x01,
               static_cast<unsigned char>(bcdUVC),
               static_cast<unsigned char>(bcdUVC >> 8),
               0x40,
               0x00,
               0x80,
               0x8d,
               0x5b,
               0x00,
               static_cast<unsigned char>(interfaces.size())};
    for (unsigned char number : interfaces) {
        b.push_back(number);
    }
    return b;
}

Bytes inputHeader()
{
    // Announces one format and a total length of 0 whatever follows it, so the expected results
    // cannot come from these two fields. The endpoint address 0x81 is the one Camera gives its
    // bulk endpoint.
    return {14, 0x24, 0x01, 1, 0, 0, 0x81, 0, 3, 0, 0, 0, 1, 0};
}
Bytes mjpegFormat(unsigned char index)
{
    // Eleven bytes is the full size of an MJPEG format descriptor; the table below uses an 8-byte
    // one as the truncated form. The frame count byte stays 1 even where two frames follow.
    return {11, 0x24, 0x06, index, 1, 1, 1, 0, 0, 0, 0};
}
Bytes h264Format15()
{
    // Subtype 0x13 is the frame-based H.264 format added by UVC 1.5. It stands between two frames
    // to show that the second is not credited to the MJPEG format before it.
    return {32, 0x24, 0x13, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// A frame descriptor (MJPEG 0x07 by default) with `intervals` listed, or a
// continuous range when empty; `cut` bytes taken off its end.
Bytes frame(unsigned char index, std::vector<uint32_t> intervals, size_t cut = 0, unsigned char subtype = 0x07)
{
    // Byte 0 is filled in at the end, once the size is known. The last four bytes are width 0x0280
    // = 640 and height 0x01e0 = 480.
    Bytes b = {0, 0x24, subtype, index, 0, 0x80, 0x02, 0xe0, 0x01};
    b.resize(25, 0);
    // 333333 is 0x00051615, stored low byte first; the fourth byte is already 0 from the resize.
    b[21] = 0x15;  // dwDefaultFrameInterval 333333
    b[22] = 0x16;
    b[23] = 0x05;
    const std::vector<uint32_t> values = intervals.empty() ? std::vector<uint32_t>{333333, 1000000, 333333} : intervals;
    // Byte 25 counts the listed intervals, and 0 announces a range, which still carries three
    // values: minimum, maximum and step. Hence the count is taken from the parameter and not from
    // the values written.
    b.push_back(static_cast<unsigned char>(intervals.size()));
    for (uint32_t v : values) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<unsigned char>(v >> (8 * i)));
        }
    }
    // The length byte is set after the cut, so the descriptor's own length stays consistent with
    // the data and only its interval count promises too much. Two intervals with a cut of 4 give
    // 26 + 8 - 4 = 30 bytes that still announce two.
    b.resize(b.size() - cut);
    b[0] = static_cast<unsigned char>(b.size());
    return b;
}

Bytes join(std::vector<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A configuration of a VideoControl interface 0 and a VideoStreaming
// interface 1 whose class-specific bytes follow the interface descriptor or
// the bulk endpoint descriptor.
struct Camera {
    // The libusb structures point into this object and into its byte vector, so a Camera must stay
    // where it was built and keep its bytes unchanged while the parser uses them.
    Camera(Bytes streaming, bool afterEndpoint) : bytes(std::move(streaming))
    {
        endpoint.bEndpointAddress = 0x81;
        endpoint.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        (afterEndpoint ? endpoint.extra : vs.extra) = bytes.data();
        (afterEndpoint ? endpoint.extra_length : vs.extra_length) = static_cast<int>(bytes.size());
        vs.bInterfaceNumber = 1;
        vs.bInterfaceClass = 0x0e;
        vs.bInterfaceSubClass = 0x02;
        vs.bNumEndpoints = 1;
        vs.endpoint = &endpoint;
        vc.bInterfaceClass = 0x0e;
        vc.bInterfaceSubClass = 0x01;
        interfaces[0] = {&vc, 1};
        interfaces[1] = {&vs, 1};
        config.bNumInterfaces = 2;
        config.interface = interfaces;
        // Allocated with calloc because uvc_free_device_info releases it with free; the zeroed
        // memory also makes every record list start out empty.
        info = static_cast<libuvc006::DeviceInfo*>(std::calloc(1, sizeof(libuvc006::DeviceInfo)));
        info->config = &config;
    }
    ~Camera()
    {
        info->config = nullptr;  // ours, not libusb's
        uvc_free_device_info(info);
    }

    // (subtype, frame count) of each format libuvc keeps for interface 1.
    std::vector<std::pair<int, int>> formats() const
    {
        std::vector<std::pair<int, int>> out;
        // An empty result can thus mean no streaming interface or one without formats; the table
        // test asserts beforehand that the interface is there.
        if (info->streamIfs == nullptr) {
            return out;
        }
        for (const uvc_format_desc_t* f = info->streamIfs->formatDescs; f != nullptr; f = f->next) {
            int frames = 0;
            for (const uvc_frame_desc_t* fr = f->frame_descs; fr != nullptr; fr = fr->next) {
                ++frames;
            }
            out.emplace_back(f->bDescriptorSubtype, frames);
        }
        return out;
    }

    Bytes bytes;
    libusb_endpoint_descriptor endpoint{};
    libusb_interface_descriptor vc{};
    libusb_interface_descriptor vs{};
    libusb_interface interfaces[2]{};
    libusb_config_descriptor config{};
    libuvc006::DeviceInfo* info = nullptr;
};

TEST(LibuvcDescriptorScan, StreamingDescriptorsAreTakenWhereverTheyAreAndMalformedOnesLeftOut)
{
    using Formats = std::vector<std::pair<int, int>>;
    struct Case {
        const char* name;
        Bytes streaming;
        bool afterEndpoint;
        Formats formats;
    };
    // Expected pairs are subtype and frame count, so {6, 2} is an MJPEG format with two frames. A
    // dropped frame costs only itself, but a dropped format takes its frames along: after the
    // 8-byte format, the frame that follows is left out and only the second format's frame counts.
    // A length of 0 must end the scan because stepping by it would never advance, so the valid
    // format behind it is not seen.
    const Case cases[] = {
        {"well formed", join({inputHeader(), mjpegFormat(1), frame(1, {333333}), frame(2, {})}), false, {{6, 2}}},
        {"after the endpoint", join({inputHeader(), mjpegFormat(1), frame(1, {333333}), frame(2, {})}), true, {{6, 2}}},
        {"frame before any format",
         join({inputHeader(), frame(1, {333333}), mjpegFormat(1), frame(1, {333333})}),
         false,
         {{6, 1}}},
        {"frame shorter than its intervals",
         join({inputHeader(), mjpegFormat(1), frame(1, {333333, 666666}, 4), frame(2, {333333})}),
         false,
         {{6, 1}}},
        {"range cut short",
         join({inputHeader(), mjpegFormat(1), frame(1, {}, 1), frame(2, {333333})}),
         false,
         {{6, 1}}},
        {"frame of another kind", join({inputHeader(), mjpegFormat(1), frame(1, {333333}, 0, 0x05)}), false, {{6, 0}}},
        {"frames after a format libuvc does not parse",
         join({inputHeader(), mjpegFormat(1), frame(1, {333333}), h264Format15(), frame(1, {333333})}),
         false,
         {{6, 1}}},
        {"a format too short to parse, and its frames",
         join({inputHeader(), Bytes{8, 0x24, 0x06, 1, 1, 1, 1, 0}, frame(1, {333333}), mjpegFormat(2),
               frame(1, {333333})}),
         false,
         {{6, 1}}},
        {"the first format too short to parse",
         join({inputHeader(), Bytes{8, 0x24, 0x06, 1, 1, 1, 1, 0}, frame(1, {333333})}),
         false,
         {}},
        {"a length of zero ends the scan",
         join({inputHeader(), mjpegFormat(1), Bytes{0, 0x24, 0x07}, mjpegFormat(2)}),
         false,
         {{6, 0}}},
        {"a length past the end ends the scan",
         join({inputHeader(), mjpegFormat(1), Bytes{40, 0x24, 0x07, 1}}),
         false,
         {{6, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Camera camera(c.streaming, c.afterEndpoint);
        const Bytes header = vcHeader(0x0110, {1});
        ASSERT_EQ(uvc_parse_vc(nullptr, camera.info, header.data(), header.size()), UVC_SUCCESS);
        // The interface record exists even where the format list is expected to be empty; the
        // assertion also guards the dereference in the next check.
        ASSERT_NE(camera.info->streamIfs, nullptr);
        EXPECT_EQ(camera.info->streamIfs->bInterfaceNumber, 1);
        EXPECT_EQ(camera.formats(), c.formats);
    }
}

TEST(LibuvcDescriptorScan, UvcVersionsAndUnitsOfAnyOneDotXAreTaken)
{
    struct Case {
        uint16_t version;
        uvc_error_t result;
    };
    for (const Case& c : {Case{0x0100, UVC_SUCCESS}, Case{0x0110, UVC_SUCCESS}, Case{0x0150, UVC_SUCCESS},
                          Case{0x0200, UVC_ERROR_NOT_SUPPORTED}}) {
        SCOPED_TRACE(c.version);
        Camera camera(join({inputHeader(), mjpegFormat(1), frame(1, {333333})}), false);
        // Interface 9 does not exist: it is passed over.
        const Bytes header = vcHeader(c.version, {9, 1});
        // The refusal of 2.0 is an expected result here and not a test failure, so the records are
        // looked at only after success.
        EXPECT_EQ(uvc_parse_vc(nullptr, camera.info, header.data(), header.size()), c.result);
        if (c.result == UVC_SUCCESS) {
            EXPECT_EQ(camera.info->ctrlIf.bcdUVC, c.version);
            EXPECT_EQ(camera.info->ctrlIf.dwClockFrequency, 6000000u);
            EXPECT_EQ(camera.formats(), (std::vector<std::pair<int, int>>{{6, 1}}));
        }
    }
    // UVC 1.5's encoding unit, unknown and truncated units, and selector
    // units (libuvc's release of the device info never frees those, so a
    // record would leak at every close): no record, no refusal.
    Camera camera({}, false);
    // The selector unit is complete, with two input pins, and the encoding unit has its full 13
    // bytes; the extension unit and the camera terminal (type 0x0201, low byte first) end before
    // their mandatory fields do. All five go into the same DeviceInfo, so the null checks after
    // the loop cover every one of them.
    const Bytes encodingUnit = {13, 0x24, 0x07, 4, 2, 0, 3, 0, 0, 0, 0, 0, 0};
    const Bytes unknownUnit = {5, 0x24, 0x0b, 9, 0};
    const Bytes shortExtensionUnit = {10, 0x24, 0x06, 2, 0, 0, 0, 0, 0, 0};
    const Bytes shortCameraTerminal = {9, 0x24, 0x02, 1, 0x01, 0x02, 0, 0, 0};
    const Bytes selectorUnit = {8, 0x24, 0x04, 5, 2, 1, 2, 0};
    for (const Bytes* unit : {&encodingUnit, &unknownUnit, &shortExtensionUnit, &shortCameraTerminal, &selectorUnit}) {
        EXPECT_EQ(uvc_parse_vc(nullptr, camera.info, unit->data(), unit->size()), UVC_SUCCESS);
    }
    EXPECT_EQ(camera.info->ctrlIf.extensionUnitDescs, nullptr);
    EXPECT_EQ(camera.info->ctrlIf.inputTermDescs, nullptr);
    EXPECT_EQ(camera.info->ctrlIf.selectorUnitDescs, nullptr);
}

}  // namespace
}  // namespace device_helper
