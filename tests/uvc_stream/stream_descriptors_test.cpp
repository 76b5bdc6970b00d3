// The descriptor facts a stream start depends on: commit block length and
// layout, streaming endpoint, isochronous alternate setting, frame format.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/process/device/uvc/uvc_stream.h"
#include "app/process/device/uvc/uvc_stream_descriptors.h"

namespace device_helper {
namespace {

// Feeds hand-built libusb and libuvc descriptor structures to the functions that read them, so no
// device is opened. Small helpers build alternate settings, endpoints and class-specific byte
// blocks; the tests nest these into interfaces or a configuration and compare the answers with
// known values. The structures hold raw pointers into the vectors they are built from, so a vector
// must outlive its descriptor and must not reallocate once its address is taken. Further tests
// cover the commit block encoding, the transfer sizing arithmetic and the lookup of a frame's
// shape in libuvc's linked format lists.
libusb_interface_descriptor altSetting(uint8_t number, uint8_t alt, uint8_t cls, uint8_t subclass,
                                       const std::vector<unsigned char>* extra = nullptr,
                                       const std::vector<libusb_endpoint_descriptor>* endpoints = nullptr) {
    libusb_interface_descriptor d{};
    d.bInterfaceNumber = number;
    d.bAlternateSetting = alt;
    d.bInterfaceClass = cls;
    d.bInterfaceSubClass = subclass;
    if (extra) {
        d.extra = extra->data();
        d.extra_length = static_cast<int>(extra->size());
    }
    if (endpoints) {
        d.endpoint = endpoints->data();
        d.bNumEndpoints = static_cast<uint8_t>(endpoints->size());
    }
    return d;
}

// wMaxPacketSize is the raw descriptor field, not a byte count: bits 0-10 hold the packet size and
// bits 11-12 the additional transactions per microframe.
libusb_endpoint_descriptor isoEndpoint(uint8_t address, uint16_t wMaxPacketSize) {
    libusb_endpoint_descriptor e{};
    e.bEndpointAddress = address;
    // The transfer type sits in the low two bits and the synchronisation type in the next two, so
    // the value is 0x05 and a reader has to mask before comparing.
    e.bmAttributes = LIBUSB_TRANSFER_TYPE_ISOCHRONOUS | 0x04;  // asynchronous
    e.wMaxPacketSize = wMaxPacketSize;
    return e;
}

// Bit 7 of the address gives the direction: 0x83 is an IN endpoint, 0x02 an OUT endpoint.
libusb_endpoint_descriptor bulkEndpoint(uint8_t address) {
    libusb_endpoint_descriptor e{};
    e.bEndpointAddress = address;
    e.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
    e.wMaxPacketSize = 512;
    return e;
}

// VideoControl header (bcdUVC at bytes 3-4), preceded by an unrelated descriptor.
std::vector<unsigned char> vcHeader(uint16_t bcdUVC) {
    // The header starts at offset 3, so it is found only by stepping over the first descriptor by
    // its length byte. The version is stored low byte first: 0x0110 becomes 0x10, 0x01.
    return {3,    0x24, 0x02,  // some other class-specific descriptor
            13,   0x24, 0x01, static_cast<unsigned char>(bcdUVC), static_cast<unsigned char>(bcdUVC >> 8),
            0x40, 0x00, 0x00,  0x6c, 0xdc, 0x02, 0x01, 0x01};
}

// VideoStreaming input header naming the data endpoint at byte 6.
std::vector<unsigned char> vsInputHeader(uint8_t endpoint) {
    // Bytes 4-5, the announced total length, stay at 0x4d whatever a test appends, so the real
    // extent comes from the vector's size.
    return {14, 0x24, 0x01, 1, 0x4d, 0x00, endpoint, 0, 1, 0, 0, 0, 1, 0};
}

TEST(UvcStreamDescriptors, CommitBlockLengthFollowsTheUvcVersion) {
    struct Row {
        const char* name;
        std::vector<unsigned char> extra;
        uint16_t version;
        size_t length;
    };
    // Version 0 stands for "not known" and gets the shortest block, 26 bytes. The truncated header
    // announces 13 bytes but has 4, so its version counts as unreadable even though the low byte
    // 0x10 is there.
    const std::vector<Row> table = {
        {"UVC 1.0", vcHeader(0x0100), 0x0100, 26},           {"UVC 1.1", vcHeader(0x0110), 0x0110, 34},
        {"UVC 1.5", vcHeader(0x0150), 0x0150, 48},           {"no header", {}, 0, 26},
        {"truncated header", {13, 0x24, 0x01, 0x10}, 0, 26},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        // The version lives in the extra bytes of the VideoControl interface (subclass 0x01); the
        // VideoStreaming interface (subclass 0x02) carries none here.
        std::vector<libusb_interface_descriptor> vcAlts = {altSetting(0, 0, 0x0e, 0x01, &row.extra)};
        std::vector<libusb_interface_descriptor> vsAlts = {altSetting(1, 0, 0x0e, 0x02)};
        libusb_interface interfaces[2] = {{vcAlts.data(), 1}, {vsAlts.data(), 1}};
        libusb_config_descriptor config{};
        config.bNumInterfaces = 2;
        config.interface = interfaces;
        EXPECT_EQ(uvcVersionOf(config), row.version);
        EXPECT_EQ(streamControlLength(uvcVersionOf(config)), row.length);
    }
}

TEST(UvcStreamDescriptors, EncodesTheCommitBlockLittleEndian) {
    uvc_stream_ctrl_t ctrl{};
    ctrl.bmHint = 0x0001;
    ctrl.bFormatIndex = 2;
    ctrl.bFrameIndex = 3;
    ctrl.dwFrameInterval = 333333;  // 0x00051615
    // The two bytes of each of these 16-bit fields differ, and so do the fields, so a swapped byte
    // order or a swapped pair of fields changes the encoded block.
    ctrl.wKeyFrameRate = 0x0102;
    ctrl.wPFrameRate = 0x0304;
    ctrl.wCompQuality = 0x0506;
    ctrl.wCompWindowSize = 0x0708;
    ctrl.wDelay = 0x090a;
    ctrl.dwMaxVideoFrameSize = 0x11223344;
    ctrl.dwMaxPayloadTransferSize = 0x00010000;
    ctrl.dwClockFrequency = 0x05b8d800;
    ctrl.bmFramingInfo = 0x03;
    ctrl.bPreferredVersion = 1;
    ctrl.bMinVersion = 1;
    ctrl.bMaxVersion = 2;

    // Field offsets: hint 0, format 2, frame 3, interval 4, the five 16-bit fields 8 to 17, frame
    // size 18, payload size 22, clock 26, framing 30, versions 31 to 33. The 1.0 block of 26 bytes
    // therefore ends right after the payload size.
    const uint8_t expected[34] = {0x01, 0x00, 2,    3,    0x15, 0x16, 0x05, 0x00, 0x02, 0x01, 0x04, 0x03,
                                  0x06, 0x05, 0x08, 0x07, 0x0a, 0x09, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00,
                                  0x01, 0x00, 0x00, 0xd8, 0xb8, 0x05, 0x03, 1,    1,    2};
    uint8_t block[kLargestStreamControl];
    ASSERT_EQ(encodeStreamControl(ctrl, 0x0110, block), 34u);
    EXPECT_EQ(0, std::memcmp(block, expected, 34));

    // UVC 1.5: the same 34 bytes, then 14 bytes of encoder settings left 0.
    std::memset(block, 0xee, sizeof block);
    ASSERT_EQ(encodeStreamControl(ctrl, 0x0150, block), 48u);
    EXPECT_EQ(0, std::memcmp(block, expected, 34));
    // The buffer held 0xee before the call, so zeros here prove that the encoder writes the tail
    // itself and leaves no stale bytes in it.
    EXPECT_EQ(std::vector<uint8_t>(block + 34, block + 48), std::vector<uint8_t>(14, 0));

    ASSERT_EQ(encodeStreamControl(ctrl, 0x0100, block), 26u);
    EXPECT_EQ(0, std::memcmp(block, expected, 26));
}

TEST(UvcStreamDescriptors, FindsTheStreamingEndpoint) {
    std::vector<unsigned char> header = vsInputHeader(0x83);
    // The OUT endpoint comes first and must not be taken. The header and the first IN endpoint
    // agree on 0x83 here; the test with descriptors after the bulk endpoint tells the two rules
    // apart.
    std::vector<libusb_endpoint_descriptor> bulk = {bulkEndpoint(0x02), bulkEndpoint(0x83)};
    std::vector<libusb_interface_descriptor> withHeader = {altSetting(1, 0, 0x0e, 0x02, &header, &bulk)};
    EXPECT_EQ(streamingEndpointOf(libusb_interface{withHeader.data(), 1}), std::optional<uint8_t>(0x83));

    // No input header: the first IN endpoint, here on alternate 1.
    std::vector<libusb_endpoint_descriptor> none;
    std::vector<libusb_endpoint_descriptor> iso = {isoEndpoint(0x81, 512)};
    // Alternate 0 has no endpoints, as is usual for an isochronous interface at rest, so both the
    // endpoint search and the isochronous check have to look at the later alternates.
    std::vector<libusb_interface_descriptor> withoutHeader = {altSetting(1, 0, 0x0e, 0x02, nullptr, &none),
                                                              altSetting(1, 1, 0x0e, 0x02, nullptr, &iso)};
    EXPECT_EQ(streamingEndpointOf(libusb_interface{withoutHeader.data(), 2}), std::optional<uint8_t>(0x81));
    EXPECT_TRUE(isIsochronous(libusb_interface{withoutHeader.data(), 2}));
    EXPECT_FALSE(isIsochronous(libusb_interface{withHeader.data(), 1}));
}

// Alternates listed out of size order, one on another endpoint: the choice is
// the smallest packet that covers the payload, on the streaming endpoint.
TEST(UvcStreamDescriptors, ChoosesTheSmallestIsochronousAltSettingThatFits) {
    std::vector<libusb_endpoint_descriptor> none;
    // 0x1400 has 2 in bits 11-12 and 0x400 in the low bits: 2 additional transactions make 3 x
    // 1024. Read as a plain number it would give 5120.
    std::vector<libusb_endpoint_descriptor> ep1 = {isoEndpoint(0x81, 0x1400)};  // 3 x 1024 = 3072
    std::vector<libusb_endpoint_descriptor> ep2 = {isoEndpoint(0x81, 0x0080)};  // 128
    // With 1024 bytes this would be the tightest fit for a payload of 1024; the row for that
    // payload expects alternate 5 with 2048 because this one is on endpoint 0x82.
    std::vector<libusb_endpoint_descriptor> ep3 = {isoEndpoint(0x82, 0x0400)};  // other endpoint
    std::vector<libusb_endpoint_descriptor> ep4 = {isoEndpoint(0x81, 0x0200)};  // 512
    std::vector<libusb_endpoint_descriptor> ep5 = {isoEndpoint(0x81, 0x0c00)};  // 2 x 1024 = 2048
    std::vector<libusb_interface_descriptor> alts = {
        altSetting(1, 0, 0x0e, 0x02, nullptr, &none), altSetting(1, 1, 0x0e, 0x02, nullptr, &ep1),
        altSetting(1, 2, 0x0e, 0x02, nullptr, &ep2),  altSetting(1, 3, 0x0e, 0x02, nullptr, &ep3),
        altSetting(1, 4, 0x0e, 0x02, nullptr, &ep4),  altSetting(1, 5, 0x0e, 0x02, nullptr, &ep5),
    };
    libusb_interface interface{alts.data(), static_cast<int>(alts.size())};

    struct Row {
        uint32_t payload;
        int alt;  // -1: none fits
        size_t bytes;
    };
    // The rows sit on the boundaries. A packet equal to the payload fits (128, 512, 3072), one
    // byte more moves to the next size (129 takes 512, 2049 takes 3072), and 3073 exceeds the
    // largest packet, so there is no choice.
    for (const Row& row : std::vector<Row>{{1, 2, 128},
                                           {128, 2, 128},
                                           {129, 4, 512},
                                           {512, 4, 512},
                                           {1024, 5, 2048},
                                           {2049, 1, 3072},
                                           {3072, 1, 3072},
                                           {3073, -1, 0}}) {
        SCOPED_TRACE(row.payload);
        std::optional<UvcIsoAltSetting> choice = chooseIsoAltSetting(interface, 0x81, row.payload);
        if (row.alt < 0) {
            EXPECT_FALSE(choice);
            continue;
        }
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->altSetting, row.alt);
        EXPECT_EQ(choice->bytesPerPacket, row.bytes);
    }
}

// Stills in the video stream can be larger than the video frames: the buffer
// must hold the largest still size listed for the negotiated format.
TEST(UvcStreamDescriptors, LargestStillImageOfTheFormat) {
    // A still descriptor belongs to the format descriptor before it. Byte 4 counts the size
    // patterns, each a little-endian width and height: 0x20, 0x0a, 0x98, 0x07 is 0x0a20 x 0x0798,
    // or 2592x1944.
    const std::vector<unsigned char> extra = {
        14, 0x24, 0x01, 2, 0x00, 0x00, 0x81, 0, 1, 0, 0, 0, 1, 0,  // input header
        11, 0x24, 0x06, 1, 1, 1, 0, 0, 0, 0, 0,                     // MJPEG format 1
        // still image frame of format 1: 2592x1944 and 640x480, no compression
        14, 0x24, 0x03, 0, 2, 0x20, 0x0a, 0x98, 0x07, 0x80, 0x02, 0xe0, 0x01, 0,
        27, 0x24, 0x04, 2, 1, 'Y', 'U', 'Y', '2', 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71,
        16, 1, 0, 0, 0, 0,                                           // uncompressed format 2
        10, 0x24, 0x03, 0, 1, 0x40, 0x01, 0xf0, 0x00, 0,             // still of format 2: 320x240
        9, 0x24, 0x03, 0, 5, 0xff, 0xff, 0xff, 0xff,                 // truncated: 5 patterns announced, 1 present
    };
    std::vector<libusb_interface_descriptor> alts = {altSetting(1, 0, 0x0e, 0x02, &extra)};
    libusb_interface interface{alts.data(), 1};
    // The size is reckoned at two bytes per pixel, also for MJPEG: 2592 x 1944 x 2 = 10077696
    // bytes.
    EXPECT_EQ(largestStillImageBytes(interface, 1), 2592u * 1944u * 2u);
    // The one pattern present in the truncated descriptor still counts, and the four missing ones
    // are not read. The product, 8589672450, does not fit 32 bits, so the arithmetic has to be
    // 64-bit.
    EXPECT_EQ(largestStillImageBytes(interface, 2), uint64_t{65535} * 65535 * 2);
    // No format 3 is listed, which gives 0 rather than the largest size of another format.
    EXPECT_EQ(largestStillImageBytes(interface, 3), 0u);
}

// Bulk cameras that put the class-specific descriptors after the endpoint
// descriptor: libusb hands them over as the endpoint's extra bytes.
TEST(UvcStreamDescriptors, DescriptorsAfterTheBulkEndpointAreFoundThere)
{
    std::vector<unsigned char> block = vsInputHeader(0x83);
    const std::vector<unsigned char> mjpegFormat = {11, 0x24, 0x06, 1, 1, 1, 1, 0, 0, 0, 0};
    const std::vector<unsigned char> still = {10, 0x24, 0x03, 0, 1, 0x00, 0x05, 0xc0, 0x03, 0};
    block.insert(block.end(), mjpegFormat.begin(), mjpegFormat.end());
    block.insert(block.end(), still.begin(), still.end());
    std::vector<libusb_endpoint_descriptor> endpoints = {bulkEndpoint(0x81), bulkEndpoint(0x83)};
    // The pointer is taken after both inserts, since growing the vector may move its bytes.
    endpoints[1].extra = block.data();
    endpoints[1].extra_length = static_cast<int>(block.size());
    std::vector<libusb_interface_descriptor> alts = {altSetting(1, 0, 0x0e, 0x02, nullptr, &endpoints)};
    const libusb_interface interface {
        alts.data(), 1
    };

    const DescriptorBytes found = streamingDescriptorsOf(interface);
    // Comparing addresses checks that the result is a view of the endpoint's own bytes, not a
    // copy; it is valid only while they are.
    EXPECT_EQ(found.bytes, block.data());
    EXPECT_EQ(found.length, static_cast<int>(block.size()));
    // The input header's endpoint, not the first IN endpoint.
    EXPECT_EQ(streamingEndpointOf(interface), std::optional<uint8_t>(0x83));
    // The still pattern 0x00, 0x05, 0xc0, 0x03 reads as 0x0500 x 0x03c0, or 1280x960.
    EXPECT_EQ(largestStillImageBytes(interface, 1), 1280u * 960u * 2u);

    // Extra bytes of the interface itself come first; an endpoint whose extra
    // bytes are not class-specific interface descriptors is no source.
    const std::vector<unsigned char> companion = {6, 0x30, 0, 0, 0, 0};
    // The interface points at this same endpoints vector, so the change is visible through it
    // without rebuilding. The block's type byte is 0x30, not the 0x24 of a class-specific
    // interface descriptor.
    endpoints[1].extra = companion.data();
    endpoints[1].extra_length = static_cast<int>(companion.size());
    EXPECT_EQ(streamingDescriptorsOf(interface).length, 0);
    // With no input header left to name 0x83, the first IN endpoint is chosen.
    EXPECT_EQ(streamingEndpointOf(interface), std::optional<uint8_t>(0x81));
}

TEST(UvcStreamDescriptors, IsochronousTransfersHoldOneFrameAtMost32Packets) {
    // The packet count is the frame size divided by the packet size, rounded up: one byte over
    // five packets needs a sixth. 6220800 bytes would need 2025 packets and is capped at 32, while
    // 100 bytes still take one.
    EXPECT_EQ(isoPacketsPerTransfer(3072 * 5, 3072), 5);
    EXPECT_EQ(isoPacketsPerTransfer(3072 * 5 + 1, 3072), 6);
    EXPECT_EQ(isoPacketsPerTransfer(6220800, 3072), 32);
    EXPECT_EQ(isoPacketsPerTransfer(100, 3072), 1);
}

TEST(UvcStreamDescriptors, TransfersInFlightStayWithinTheirByteBudget)
{
    // The count is the 4 MiB budget divided by the transfer size, rounded down and held between 4
    // and 100. For 32 x 3072 = 98304 bytes that gives 42; for 3072 bytes 1365 is cut to 100. For 3
    // MiB the quotient 1 is raised to 4, so the lower limit wins over the budget.
    struct Case {
        size_t transferBytes;
        int count;
    } const cases[] = {
        {256 * 1024, 16},  // a typical bulk payload: 4 MiB in flight, not 25
        {32 * 3072, 42},  // a full isochronous transfer
        {3072, 100},  // small transfers: no more than the slots
        {3 * 1024 * 1024, 4},  // a payload of a whole frame: never fewer than four
        {64 * 1024 * 1024, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transfersInFlight(c.transferBytes), c.count) << c.transferBytes;
    }
}

TEST(UvcStreamDescriptors, FrameShapeOfTheNegotiatedFormat) {
    uvc_frame_desc_t mjpegFrames[2]{};
    // Zero initialisation leaves the next pointers null, which ends the format and frame lists.
    // The nodes are locals linked by address, so they must stay in scope for the lookups.
    uvc_format_desc_t formats[3]{};

    formats[0].bDescriptorSubtype = UVC_VS_FORMAT_MJPEG;
    formats[0].bFormatIndex = 1;
    std::memcpy(formats[0].fourccFormat, "MJPG", 4);
    formats[0].frame_descs = &mjpegFrames[0];
    formats[0].next = &formats[1];
    mjpegFrames[0] = {};
    mjpegFrames[0].bFrameIndex = 1;
    mjpegFrames[0].wWidth = 1280;
    mjpegFrames[0].wHeight = 720;
    mjpegFrames[0].dwMaxVideoFrameBufferSize = 1843200;
    mjpegFrames[0].next = &mjpegFrames[1];
    mjpegFrames[1].bFrameIndex = 2;
    mjpegFrames[1].wWidth = 640;
    mjpegFrames[1].wHeight = 480;

    // Uncompressed formats are identified by a 16-byte GUID, whose first four bytes here are the
    // ASCII code YUY2.
    const uint8_t yuy2[16] = {'Y',  'U',  'Y',  '2',  0x00, 0x00, 0x10, 0x00,
                              0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
    uvc_frame_desc_t yuyvFrame{};
    yuyvFrame.bFrameIndex = 1;
    yuyvFrame.wWidth = 1920;
    yuyvFrame.wHeight = 1080;
    formats[1].bDescriptorSubtype = UVC_VS_FORMAT_UNCOMPRESSED;
    formats[1].bFormatIndex = 2;
    std::memcpy(formats[1].guidFormat, yuy2, 16);
    formats[1].frame_descs = &yuyvFrame;
    formats[1].next = &formats[2];

    uvc_frame_desc_t oddFrame{};
    oddFrame.bFrameIndex = 1;
    oddFrame.wWidth = 320;
    oddFrame.wHeight = 240;
    formats[2].bDescriptorSubtype = UVC_VS_FORMAT_UNCOMPRESSED;
    formats[2].bFormatIndex = 3;
    // Copies exactly 16 letters, without the terminating zero, as a GUID that matches no known
    // pixel format.
    std::memcpy(formats[2].guidFormat, "ABCDEFGHIJKLMNOP", 16);
    formats[2].frame_descs = &oddFrame;

    // The arguments are matched against bFormatIndex and bFrameIndex, not array positions: format
    // 1, frame 2 is mjpegFrames[1], the 640x480 one.
    auto mjpeg = frameShapeOf(formats, 1, 2);
    ASSERT_TRUE(mjpeg);
    EXPECT_EQ(mjpeg->format, UVC_FRAME_FORMAT_MJPEG);
    EXPECT_EQ(mjpeg->width, 640u);
    EXPECT_EQ(mjpeg->height, 480u);
    // Compressed data has no fixed row length, so step is 0; for YUYV below it is 1920 x 2 = 3840
    // bytes.
    EXPECT_EQ(mjpeg->step, 0u);
    EXPECT_EQ(frameShapeOf(formats, 1, 1)->maxFrameBufferSize, 1843200u);

    auto yuyv = frameShapeOf(formats, 2, 1);
    ASSERT_TRUE(yuyv);
    EXPECT_EQ(yuyv->format, UVC_FRAME_FORMAT_YUYV);
    EXPECT_EQ(yuyv->step, 3840u);

    // An unrecognised GUID still yields a shape, with the format marked unknown; an empty result
    // means that the format or frame index is not listed, as in the two checks that follow.
    EXPECT_EQ(frameShapeOf(formats, 3, 1)->format, UVC_FRAME_FORMAT_UNKNOWN);
    EXPECT_FALSE(frameShapeOf(formats, 1, 3));
    EXPECT_FALSE(frameShapeOf(formats, 4, 1));
}

}  // namespace
}  // namespace device_helper
