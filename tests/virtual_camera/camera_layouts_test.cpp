// Descriptor layouts of real cameras that the emulated camera can present:
// continuous frame intervals, a default interval other than the first listed,
// frame-based formats between the others, streaming descriptors after the
// bulk endpoint, UVC 1.5 with its 48-byte probe block, full-speed bulk
// packets and a second streaming interface. Each is checked in the bytes the
// camera sends, in its negotiation and through its configuration file.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/camera_config.h"
#include "model/descriptors.h"
#include "model/frame_stream.h"
#include "model/uvc_function.h"

namespace {

using namespace ovtest;
using namespace ovtest::vcam;

// Descriptor fields are little-endian, so the bytes 0x50 0x01 read as 0x0150. The caller must know
// that at + 1 lies inside the descriptor.
uint16_t rd16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t rd32(const std::vector<uint8_t>& b, size_t at)
{
    // The top byte is widened to uint32_t before the shift; as a plain int, a byte of 0x80 or more
    // shifted by 24 would reach the sign bit.
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24);
}

// One descriptor of a configuration: its offset and bytes.
struct Descriptor {
    // Position in the whole configuration. The tests use it to tell which interface a descriptor
    // belongs to, since the descriptor's own bytes do not say.
    size_t offset = 0;
    std::vector<uint8_t> bytes;
    // Reading byte 1 needs no check because descriptorsOf keeps no descriptor shorter than two
    // bytes.
    uint8_t type() const { return bytes[1]; }
    // Byte 2 is a subtype when type() is 0x24. In an interface descriptor it is the interface
    // number and in an endpoint descriptor the address, so check the type first. A two-byte
    // descriptor gives 0.
    uint8_t subtype() const { return bytes.size() > 2 ? bytes[2] : 0; }
};

// Walks the configuration by the length byte that opens each descriptor and copies the pieces out,
// so the result does not depend on the input staying alive.
std::vector<Descriptor> descriptorsOf(const std::vector<uint8_t>& c)
{
    std::vector<Descriptor> out;
    for (size_t i = 0; i < c.size();) {
        const size_t length = c[i];
        // A length below 2 cannot hold the type byte, and a length of 0 would keep the loop on the
        // same spot. The expectation records the failure, and the break below ends the walk with
        // what was found so far.
        EXPECT_GE(length, 2u);
        if (length < 2 || i + length > c.size())
            break;
        out.push_back(
            {i, std::vector<uint8_t>(c.begin() + static_cast<long>(i), c.begin() + static_cast<long>(i + length))});
        i += length;
    }
    return out;
}

// The class-specific descriptors of one subtype, in order.
std::vector<Descriptor> classSpecific(const std::vector<Descriptor>& all, uint8_t subtype, size_t from = 0)
{
    // VideoControl and VideoStreaming reuse subtype numbers: 0x05 is a processing unit in one and
    // an uncompressed frame in the other. Passing an interface's offset as from skips what comes
    // before it. There is no upper end, so descriptors of later interfaces are included too.
    std::vector<Descriptor> out;
    for (const Descriptor& d : all)
        if (d.offset >= from && d.type() == 0x24 && d.subtype() == subtype)
            out.push_back(d);
    return out;
}

// Matches alternate setting 0 (byte 3). If the interface is missing the test is marked as failed
// but goes on with offset 0, which makes a later classSpecific search start at the beginning.
size_t offsetOfInterface(const std::vector<Descriptor>& all, uint8_t number)
{
    for (const Descriptor& d : all)
        if (d.type() == 0x04 && d.bytes[2] == number && d.bytes[3] == 0)
            return d.offset;
    ADD_FAILURE() << "no interface " << int{number};
    return 0;
}

FormatSpec mjpegFormat(std::vector<FrameSpec> frames)
{
    return {VideoFormat::Mjpeg, std::move(frames), {}};
}

// Builds one camera with two continuous frames, reads the ranges back from the descriptor bytes,
// then negotiates against the same spec, so the announced range and the accepted intervals are
// checked together.
TEST(CameraLayouts, ContinuousIntervalsAreARangeWithTheirDefault)
{
    // The triples are minimum, maximum and step. The first frame's default lies on a step: 333333
    // + 2 * 166667 = 666667. The second frame is a range of one value with step 0 and no default.
    CameraSpec spec;
    spec.formats = {mjpegFormat({FrameSpec::continuous(640, 480, {333333, 1000000, 166667}, 666667),
                                 FrameSpec::continuous(320, 240, {200000, 200000, 0})})};
    const std::vector<Descriptor> all = descriptorsOf(buildDescriptors(spec).configuration);
    // Subtype 0x07 is an MJPEG frame here but an encoding unit in the VideoControl interface, so
    // the search starts at the streaming interface.
    const std::vector<Descriptor> frames = classSpecific(all, 0x07, offsetOfInterface(all, kStreamingInterface));
    ASSERT_EQ(frames.size(), 2u);
    const std::vector<uint8_t>& f = frames[0].bytes;
    // 26 fixed bytes plus minimum, maximum and step at 4 bytes each make 38. The size is asserted
    // first because the reads below go up to byte 37.
    ASSERT_EQ(f.size(), 38u);
    EXPECT_EQ(rd32(f, 21), 666667u);  // dwDefaultFrameInterval
    EXPECT_EQ(f[25], 0);  // bFrameIntervalType: continuous
    EXPECT_EQ(rd32(f, 26), 333333u);
    EXPECT_EQ(rd32(f, 30), 1000000u);
    EXPECT_EQ(rd32(f, 34), 166667u);
    EXPECT_EQ(rd32(frames[1].bytes, 21), 200000u) << "without a default: the minimum";

    // Negotiation: 0 takes the default, other proposals the nearest step in
    // the range, outside it the nearer end.
    const struct {
        // Steps count from the minimum: 600000 is 1.6 steps above 333333, so it rounds to 2 and
        // gives 666667, while 400000 is 0.4 steps up and falls back to 333333. The last step
        // inside the range is 333333 + 3 * 166667 = 833334; a fourth would give 1000001, past the
        // maximum. Hence 5000000 and 1000000 both end at 833334.
        uint32_t proposal, interval;
    } cases[] = {{0, 666667},      {666666, 666667},  {400000, 333333}, {600000, 666667},
                 {100000, 333333}, {5000000, 833334}, {1000000, 833334}};  // 1000000 is past the last step
    // The callback returns 4096 whatever format, frame and interval it gets, so frame sizes play
    // no part in the results checked here.
    StreamControl control(spec, 0, [](const FormatSpec&, const FrameSpec&, uint32_t) { return 4096u; });
    for (const auto& c : cases) {
        ProbeBlock proposal;
        proposal.formatIndex = 1;
        proposal.frameIndex = 1;
        proposal.frameInterval = c.proposal;
        EXPECT_EQ(control.negotiate(proposal).frameInterval, c.interval) << "proposal " << c.proposal;
    }
    // GET_MIN / GET_MAX give the range's ends.
    const auto min = control.get(uvc::kVsProbe, uvc::kGetMin, 26);
    // GET_MAX reports the maximum from the descriptor, 1000000, although negotiation settles on
    // 833334 at most. The 26 is the length of a UVC 1.0 probe block.
    const auto max = control.get(uvc::kVsProbe, uvc::kGetMax, 26);
    ASSERT_TRUE(min && max);
    EXPECT_EQ(ProbeBlock::parse(*min).frameInterval, 333333u);
    EXPECT_EQ(ProbeBlock::parse(*max).frameInterval, 1000000u);
}

// The counterpart for a discrete list: the default is the middle entry, so a camera that took the
// first entry as its default would fail both in the descriptor and in negotiation.
TEST(CameraLayouts, ADefaultIntervalOtherThanTheFirstIsSentAndNegotiatedForZero)
{
    CameraSpec spec;
    FrameSpec frame(640, 480, {333333, 666666, 1000000});
    frame.defaultInterval = 666666;
    spec.formats = {mjpegFormat({frame})};
    const std::vector<Descriptor> all = descriptorsOf(buildDescriptors(spec).configuration);
    const std::vector<Descriptor> frames = classSpecific(all, 0x07);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(rd32(frames[0].bytes, 21), 666666u);
    // For a discrete frame this byte counts the intervals that follow; 0 would mark a continuous
    // range.
    EXPECT_EQ(frames[0].bytes[25], 3);
    EXPECT_EQ(rd32(frames[0].bytes, 26), 333333u) << "the list keeps its order";

    StreamControl control(spec, 0, [](const FormatSpec&, const FrameSpec&, uint32_t) { return 4096u; });
    ProbeBlock proposal;
    proposal.formatIndex = 1;
    proposal.frameIndex = 1;
    // The proposal leaves the interval unset, which asks for the camera's default. The answer must
    // be 666666 and not the first listed 333333.
    EXPECT_EQ(control.negotiate(proposal).frameInterval, 666666u);
    // An interval that is in the list is kept, so the default applies to the zero proposal and
    // does not override a choice by the host.
    proposal.frameInterval = 333333;
    EXPECT_EQ(control.negotiate(proposal).frameInterval, 333333u);
}

// Mixes frame-based, MJPEG and uncompressed formats to check that format indexes run on across the
// kinds while frame indexes start again at 1 within each format.
TEST(CameraLayouts, FrameBasedFormatsSitBetweenTheOthersWithTheirOwnFrames)
{
    CameraSpec spec;
    spec.formats = {{VideoFormat::H264, {{1920, 1080, {333333}}, {1280, 720, {333333, 666666}}}, {}},
                    mjpegFormat({{640, 480, {333333}}}),
                    {VideoFormat::Hevc, {FrameSpec::continuous(3840, 2160, {333333, 666666, 333333})}, {}},
                    {VideoFormat::Yuyv, {{320, 240, {666666}}}, {}}};
    const std::vector<Descriptor> all = descriptorsOf(buildDescriptors(spec).configuration);
    std::vector<std::pair<uint8_t, uint8_t>> order;  // (subtype, index) of formats and frames
    // Subtypes below 0x04 (such as the input header) and 0x0D (colour matching) are skipped
    // because their byte 3 is not a format or frame index. In the ones kept, byte 3 is
    // bFormatIndex or bFrameIndex.
    for (const Descriptor& d : all)
        if (d.type() == 0x24 && d.offset > offsetOfInterface(all, kStreamingInterface) && d.subtype() >= 0x04 &&
            d.subtype() != 0x0D)
            order.emplace_back(d.subtype(), d.bytes[3]);
    // Read in format order: format 1 with frames 1 and 2, MJPEG format 2 with frame 1, format 3
    // with frame 1, then uncompressed format 4 with frame 1. Every frame must directly follow its
    // own format, since a frame descriptor does not name the format it belongs to.
    EXPECT_EQ(order,
              (std::vector<std::pair<uint8_t, uint8_t>>{
                  {0x10, 1}, {0x11, 1}, {0x11, 2}, {0x06, 2}, {0x07, 1}, {0x10, 3}, {0x11, 1}, {0x04, 4}, {0x05, 1}}));
    const std::vector<Descriptor> formats = classSpecific(all, 0x10);
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_EQ(formats[0].bytes.size(), 28u);
    // The 16-byte GUID starts at byte 5 and its first four bytes are the character code of the
    // format.
    EXPECT_EQ(std::string(formats[0].bytes.begin() + 5, formats[0].bytes.begin() + 9), "H264");
    EXPECT_EQ(std::string(formats[1].bytes.begin() + 5, formats[1].bytes.begin() + 9), "HEVC");
    const std::vector<Descriptor> frames = classSpecific(all, 0x11);
    ASSERT_EQ(frames.size(), 3u);
    // Frame-based frames: dwDefaultFrameInterval at 17, bFrameIntervalType at
    // 21, dwBytesPerLine at 22, the intervals from 26.
    EXPECT_EQ(rd16(frames[1].bytes, 5), 1280);
    EXPECT_EQ(rd32(frames[1].bytes, 17), 333333u);
    // Two discrete intervals: the first at byte 26, the second 4 bytes on at byte 30, which is why
    // 666666 is read from there.
    EXPECT_EQ(frames[1].bytes[21], 2);
    EXPECT_EQ(rd32(frames[1].bytes, 22), 0u);
    EXPECT_EQ(rd32(frames[1].bytes, 30), 666666u);
    // A zero interval type means a range, so three values follow the 26 fixed bytes whatever the
    // kind of frame: 26 + 3 * 4 = 38.
    EXPECT_EQ(frames[2].bytes[21], 0);
    EXPECT_EQ(frames[2].bytes.size(), 38u);
    // The input header counts all four formats.
    EXPECT_EQ(classSpecific(all, 0x01, offsetOfInterface(all, kStreamingInterface)).at(0).bytes[3], 4);
}

// Checks both places where the class-specific streaming block can stand, using the otherwise
// unchanged default camera for each.
TEST(CameraLayouts, StreamingDescriptorsCanFollowTheBulkEndpoint)
{
    for (const bool after : {false, true}) {
        SCOPED_TRACE(after ? "after the endpoint" : "after the interface");
        CameraSpec spec;
        spec.descriptorsAfterEndpoint = after;
        const std::vector<Descriptor> all = descriptorsOf(buildDescriptors(spec).configuration);
        size_t i = 0;
        // Searches by position in the list and not by offset, because the checks below are about
        // which descriptor comes next.
        while (i < all.size() && !(all[i].type() == 0x04 && all[i].bytes[2] == kStreamingInterface))
            ++i;
        // Two more descriptors must follow the interface before all[i + 1] and all[i + 2] may be
        // read.
        ASSERT_LT(i + 2, all.size());
        if (after) {
            EXPECT_EQ(all[i + 1].type(), 0x05);
            EXPECT_EQ(all[i + 1].bytes[2], kVideoEndpoint);
            EXPECT_EQ(all[i + 2].type(), 0x24);
            EXPECT_EQ(all[i + 2].subtype(), 0x01);
            EXPECT_EQ(all.back().type(), 0x24) << "the class-specific block ends the configuration";
        } else {
            EXPECT_EQ(all[i + 1].subtype(), 0x01);
            EXPECT_EQ(all.back().type(), 0x05);
        }
        // Either way the input header's wTotalLength covers the same block.
        const Descriptor header = classSpecific(all, 0x01, all[i].offset).at(0);
        // A reference bound to a member of the returned set keeps the temporary alive to the end
        // of this pass, so c stays valid in the next line.
        const std::vector<uint8_t>& c = buildDescriptors(spec).configuration;
        // wTotalLength counts from the input header to the end of the block. With the block last,
        // that end is the end of the configuration; otherwise it is the offset of the endpoint
        // descriptor, which is then last.
        EXPECT_EQ(header.offset + rd16(header.bytes, 4), after ? c.size() : all.back().offset);
    }
    // The option applies to bulk cameras: validate refuses it together with an isochronous
    // endpoint.
    CameraSpec iso;
    iso.endpoint = EndpointType::Isochronous;
    iso.descriptorsAfterEndpoint = true;
    EXPECT_THROW(validate(iso), std::invalid_argument);
}

// The bmControls bits as the USB Video Class numbers them, which do not follow
// the selectors (focus auto is selector 8 but bit 17), and the maker's
// registers on the camera terminal (selectors 3 and 13) left out.
TEST(CameraLayouts, TerminalAndProcessingUnitAnnounceTheStandardControlsByTheirBits)
{
    // The processing unit grows with the UVC version: 8 bytes before the bitmap, 2 bitmap bytes
    // and a string index make 11. UVC 1.1 adds a byte for video standards, and UVC 1.5 has a third
    // bitmap byte.
    const struct {
        uint16_t bcdUvc;
        size_t processingLength;
    } versions[] = {{0x0100, 11}, {0x0110, 12}, {0x0150, 13}};
    for (const auto& v : versions) {
        SCOPED_TRACE(testing::Message() << std::hex << v.bcdUvc);
        CameraSpec spec;
        spec.bcdUvc = v.bcdUvc;
        const std::vector<Descriptor> all = descriptorsOf(buildDescriptors(spec).configuration);
        const size_t vc = offsetOfInterface(all, kControlInterface);
        const size_t vs = offsetOfInterface(all, kStreamingInterface);
        const std::vector<uint8_t> terminal = classSpecific(all, 0x02, vc).at(0).bytes;
        // 15 bytes come before the bitmap and 3 belong to it, so bytes 15 to 17 can be read below.
        ASSERT_EQ(terminal.size(), 18u);
        EXPECT_EQ(terminal[14], 3) << "bControlSize";
        // auto-exposure mode 1, exposure time 3, focus 5, zoom 9, focus auto 17, privacy 18
        EXPECT_EQ(terminal[15] | terminal[16] << 8 | terminal[17] << 16,
                  (1 << 1) | (1 << 3) | (1 << 5) | (1 << 9) | (1 << 17) | (1 << 18));
        // classSpecific has no upper end, and 0x05 beyond the streaming interface is an
        // uncompressed frame. Keeping offsets below vs leaves the processing unit alone.
        std::vector<Descriptor> processing;
        for (const Descriptor& d : classSpecific(all, 0x05, vc))
            if (d.offset < vs)
                processing.push_back(d);
        ASSERT_EQ(processing.size(), 1u);
        const std::vector<uint8_t>& pu = processing[0].bytes;
        ASSERT_EQ(pu.size(), v.processingLength);
        EXPECT_EQ(pu[3], kProcessingUnitId);
        EXPECT_EQ(pu[4], kInputTerminalId) << "fed by the camera terminal";
        // brightness 0, contrast 1, hue 2, saturation 3, sharpness 4, gamma 5,
        // white balance temperature 6, backlight 8, gain 9, power line 10,
        // white balance temperature auto 12
        EXPECT_EQ(pu[8] | pu[9] << 8, 0x177F);
        // Bits 0 to 6, 8, 9, 10 and 12 add up to 0x177F, which fits in two bytes. UVC 1.5 still
        // has a third bitmap byte, so the size differs while the bits checked above stay the same.
        EXPECT_EQ(pu[7], v.bcdUvc >= 0x0150 ? 3 : 2) << "bControlSize";
        // In an extension unit the source follows the unit id, the 16-byte GUID, the control count
        // and the pin count, which puts it at byte 22 when there is one input pin.
        EXPECT_EQ(classSpecific(all, 0x06, vc).at(0).bytes[22], kProcessingUnitId) << "the extension unit's source";
    }
}

// Follows UVC 1.5 through the descriptors first and then through whole control requests, because
// the length of the probe block is enforced on the request and not in the parsed block.
TEST(CameraLayouts, Uvc15CamerasHaveAnEncodingUnitAndA48ByteProbe)
{
    CameraSpec spec;
    spec.bcdUvc = 0x0150;
    const std::vector<Descriptor> all = descriptorsOf(buildDescriptors(spec).configuration);
    const size_t vc = offsetOfInterface(all, kControlInterface);
    EXPECT_EQ(rd16(classSpecific(all, 0x01, vc).at(0).bytes, 3), 0x0150);
    // The list may also hold MJPEG frames, which share subtype 0x07. The first entry must
    // therefore lie before the streaming interface to count as the encoding unit.
    const std::vector<Descriptor> encoding = classSpecific(all, 0x07, vc);
    ASSERT_FALSE(encoding.empty());
    EXPECT_LT(encoding[0].offset, offsetOfInterface(all, kStreamingInterface));
    EXPECT_EQ(encoding[0].bytes.size(), 13u);
    EXPECT_EQ(encoding[0].bytes[3], kEncodingUnitId);
    // The output terminal takes its picture from the encoding unit, so that unit stands last in
    // the chain before the host.
    EXPECT_EQ(classSpecific(all, 0x03, vc).at(0).bytes[7], kEncodingUnitId) << "the output terminal's source";

    UvcFunction function(spec, 0, [](const FormatSpec&, const FrameSpec&, uint32_t) { return 4096u; });
    // Builds a class request to the streaming interface: 0x21 goes from host to device for
    // SET_CUR, 0xA1 from device to host for the GET requests. The selector belongs in the high
    // byte of wValue.
    const auto setup = [](uint8_t request, uint8_t selector, uint16_t length) {
        return SetupPacket{static_cast<uint8_t>(request == uvc::kSetCur ? 0x21 : 0xA1), request,
                           static_cast<uint16_t>(selector << 8), kStreamingInterface, length};
    };
    const ControlOutcome length = function.control(setup(uvc::kGetLen, uvc::kVsProbe, 2), {});
    // GET_LEN answers with two bytes, low byte first: 48, 0.
    EXPECT_EQ(length.data, (std::vector<uint8_t>{48, 0}));
    ProbeBlock proposal;
    proposal.formatIndex = 1;
    proposal.frameIndex = 2;
    // 26 and 34 are the block lengths of UVC 1.0 and 1.1. The data matches the announced length
    // each time, so the stall comes from the length being wrong for this version.
    for (const size_t wrong : {26u, 34u})
        EXPECT_TRUE(
            function
                .control(setup(uvc::kSetCur, uvc::kVsProbe, static_cast<uint16_t>(wrong)), proposal.serialize(wrong))
                .stall)
            << wrong << " bytes";
    EXPECT_FALSE(function.control(setup(uvc::kSetCur, uvc::kVsProbe, 48), proposal.serialize(48)).stall);
    // Reads back what the accepted SET_CUR left behind; frame 2 shows that the proposal was kept
    // for later requests.
    const ControlOutcome current = function.control(setup(uvc::kGetCur, uvc::kVsProbe, 48), {});
    ASSERT_EQ(current.data.size(), 48u);
    EXPECT_EQ(ProbeBlock::parse(current.data).frameIndex, 2);
    const ControlOutcome commit = function.control(setup(uvc::kSetCur, uvc::kVsCommit, 48), proposal.serialize(48));
    EXPECT_FALSE(commit.stall);
    // The commit itself reports the start of the stream; no setInterface call comes before it.
    EXPECT_EQ(commit.stream, StreamChange::Start);
}

// Checks the packet size in the endpoint descriptor first, then feeds a frame stream by hand to
// see where a transfer ends with 64-byte packets.
TEST(CameraLayouts, FullSpeedBulkPacketsOf64BytesEndPayloadsWithShortOrZeroLengthPackets)
{
    CameraSpec spec;
    spec.bcdUsb = 0x0110;
    spec.bulkMaxPacket = 64;
    spec.maxPayload = 1024;
    const std::vector<Descriptor> all = descriptorsOf(buildDescriptors(spec).configuration);
    // Without this flag the test would pass if the endpoint were missing, as the loop would then
    // compare nothing.
    bool found = false;
    for (const Descriptor& d : all) {
        if (d.type() == 0x05 && d.bytes[2] == kVideoEndpoint) {
            EXPECT_EQ(rd16(d.bytes, 4), 64);
            found = true;
        }
    }
    EXPECT_TRUE(found);

    // A frame of 12 + 52 bytes fills exactly one 64-byte packet, shorter than
    // dwMaxPayloadTransferSize: a zero-length packet ends the transfer, which
    // a 512-byte camera would have ended with the short packet itself.
    StreamParams params;
    // The payload limit is 16 packets, so both frames below end a transfer long before the limit
    // does.
    params.maxPayload = 1024;
    params.bulkPacket = 64;
    params.clockFrequency = 48000000;
    StreamCounters counters;
    FrameLog log;
    FrameFaults faults;
    FrameStream stream(params, false, counters, log, faults);
    CapturedFrame frame;
    frame.source.bytes = std::make_shared<const std::vector<uint8_t>>(52, 0xAB);
    stream.push(frame);
    std::vector<uint8_t> transfer;
    // 1024 bytes are asked for, but the frame gives 12 header bytes plus 52 data bytes, 64 in all.
    // The transfer must end there although its last packet is full.
    ASSERT_TRUE(stream.fillBulk(transfer, 1024, 0));
    EXPECT_EQ(transfer.size(), 64u);
    // The whole frame went into that one transfer, so nothing of it is left to mix with the next
    // one.
    EXPECT_TRUE(stream.idle());
    // 53 bytes: a short packet of 1 byte after one whole packet.
    frame.source.bytes = std::make_shared<const std::vector<uint8_t>>(53, 0xCD);
    stream.push(frame);
    // Emptied so that the size checked next counts the second frame alone: 12 + 53 = 65.
    transfer.clear();
    ASSERT_TRUE(stream.fillBulk(transfer, 1024, 0));
    EXPECT_EQ(transfer.size(), 65u);
}

// The second interface must appear in the descriptors and accept alternate setting 0, yet answer
// no probe and start no stream.
TEST(CameraLayouts, ASecondStreamingInterfaceIsListedClaimableAndSilent)
{
    CameraSpec spec;
    spec.secondInterfaceFormats = {{VideoFormat::Yuyv, {{160, 120, {333333}}}, {}}};
    const DescriptorSet set = buildDescriptors(spec);
    const std::vector<Descriptor> all = descriptorsOf(set.configuration);
    // One control interface and two streaming interfaces.
    EXPECT_EQ(set.configuration[4], 3) << "bNumInterfaces";
    const Descriptor header = classSpecific(all, 0x01).at(0);  // VideoControl header
    // The VideoControl header has 12 fixed bytes and one more for each streaming interface: 12 + 2
    // = 14. Byte 11 holds that count and the interface numbers follow it.
    EXPECT_EQ(header.bytes.size(), 14u);
    EXPECT_EQ(header.bytes[11], 2);
    EXPECT_EQ(header.bytes[12], kStreamingInterface);
    EXPECT_EQ(header.bytes[13], kSecondStreamingInterface);
    const size_t second = offsetOfInterface(all, kSecondStreamingInterface);
    // The first streaming interface has an input header as well, so the search starts at the
    // second interface to get the right one. Byte 6 is its endpoint address.
    const Descriptor input = classSpecific(all, 0x01, second).at(0);
    EXPECT_EQ(input.bytes[6], kSecondVideoEndpoint);
    EXPECT_EQ(classSpecific(all, 0x05, second).at(0).bytes[5] | classSpecific(all, 0x05, second).at(0).bytes[6] << 8,
              160);

    UvcFunction function(spec, 0, [](const FormatSpec&, const FrameSpec&, uint32_t) { return 4096u; });
    // Setting 0 is accepted and changes nothing in the stream, whereas setting 1 does not exist
    // and gives no value.
    EXPECT_EQ(function.setInterface(kSecondStreamingInterface, 0), StreamChange::None);
    EXPECT_FALSE(function.setInterface(kSecondStreamingInterface, 1).has_value());
    const SetupPacket probe{0xA1, uvc::kGetCur, uvc::kVsProbe << 8, kSecondStreamingInterface, 26};
    EXPECT_TRUE(function.control(probe, {}).stall);

    // The default camera has no second interface, so even setting 0 is refused there.
    UvcFunction single(CameraSpec{}, 0, [](const FormatSpec&, const FrameSpec&, uint32_t) { return 4096u; });
    EXPECT_FALSE(single.setInterface(kSecondStreamingInterface, 0).has_value());
}

// Formats a host may not know: an uncompressed and a frame-based format with
// GUIDs of their own, and a camera that answers every probe with one of them.
TEST(CameraLayouts, FormatsWithUnknownGuidsAreSentAndAForcedFormatAnswersEveryProbe)
{
    // The first four bytes spell the format code and the rest is the tail that such GUIDs commonly
    // share.
    const FormatGuid nv12 = {'N',  'V',  '1',  '2',  0x00, 0x00, 0x10, 0x00,
                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // Contains no readable format code, and its bytes all differ, so a reordered or partly
    // replaced GUID would show up in the comparison.
    const FormatGuid opaque = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                               0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    CameraSpec spec;
    // The fourth member replaces the GUID that goes out, while the format still decides the kind
    // of descriptor: Yuyv stays uncompressed (0x04) and H264 frame-based (0x10).
    spec.formats = {mjpegFormat({{640, 480, {333333}}}),
                    {VideoFormat::Yuyv, {{320, 240, {333333}}, {160, 120, {333333}}}, {}, nv12},
                    {VideoFormat::H264, {{1280, 720, {333333}}}, {}, opaque}};
    const std::vector<Descriptor> all = descriptorsOf(buildDescriptors(spec).configuration);
    const std::vector<Descriptor> uncompressed = classSpecific(all, 0x04);
    const std::vector<Descriptor> frameBased = classSpecific(all, 0x10);
    ASSERT_EQ(uncompressed.size(), 1u);
    ASSERT_EQ(frameBased.size(), 1u);
    // Bytes 5 to 20 hold the GUID in both kinds of format descriptor.
    EXPECT_EQ(std::vector<uint8_t>(uncompressed[0].bytes.begin() + 5, uncompressed[0].bytes.begin() + 21),
              std::vector<uint8_t>(nv12.begin(), nv12.end()));
    EXPECT_EQ(std::vector<uint8_t>(frameBased[0].bytes.begin() + 5, frameBased[0].bytes.begin() + 21),
              std::vector<uint8_t>(opaque.begin(), opaque.end()));
    EXPECT_EQ(classSpecific(all, 0x05, offsetOfInterface(all, kStreamingInterface)).size(), 2u)
        << "the frames stay those of the format";

    const auto sizer = [](const FormatSpec&, const FrameSpec&, uint32_t) { return 4096u; };
    // A forced value of 0 leaves the choice to the host. With 2 forced, format 1 frame 2 becomes
    // format 2 frame 2, since format 2 has two frames. With 3 forced, frame 2 does not exist in
    // format 3 and the answer falls back to frame 1.
    const struct {
        uint8_t forced, proposedFormat, proposedFrame, format, frame;
    } cases[] = {{0, 1, 1, 1, 1}, {0, 2, 2, 2, 2}, {2, 1, 1, 2, 1}, {2, 1, 2, 2, 2}, {2, 3, 1, 2, 1}, {3, 2, 2, 3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "forced " << int{c.forced} << " proposed " << int{c.proposedFormat});
        // The control is built anew after this line, so no state from the previous case carries
        // over.
        spec.forcedFormat = c.forced;
        StreamControl control(spec, 0, sizer);
        ProbeBlock proposal;
        proposal.formatIndex = c.proposedFormat;
        proposal.frameIndex = c.proposedFrame;
        const ProbeBlock answer = control.negotiate(proposal);
        EXPECT_EQ(answer.formatIndex, c.format);
        EXPECT_EQ(answer.frameIndex, c.frame);
        // The commit gets the host's original proposal and not the negotiated answer, so the
        // forced format has to hold at this step too.
        const auto committed = control.commit(proposal.serialize(26));
        ASSERT_TRUE(committed);
        EXPECT_EQ(committed->formatIndex, c.format);
    }
}

// Cameras that leave dwDefaultFrameInterval at 0: the descriptor says 0, the
// camera itself still negotiates its first interval for a rate-0 proposal.
TEST(CameraLayouts, AZeroDefaultIntervalIsSentWhileTheCameraKeepsItsOwnDefault)
{
    CameraSpec spec;
    FrameSpec frame(640, 480, {333333, 666666});
    frame.zeroDefaultInterval = true;
    // Only the first frame carries the flag; the second shows that a frame without it still sends
    // its own default.
    spec.formats = {mjpegFormat({frame, {320, 240, {666666}}})};
    const std::vector<Descriptor> frames = classSpecific(descriptorsOf(buildDescriptors(spec).configuration), 0x07);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(rd32(frames[0].bytes, 21), 0u);
    EXPECT_EQ(rd32(frames[0].bytes, 26), 333333u);
    EXPECT_EQ(rd32(frames[1].bytes, 21), 666666u) << "only that frame";

    StreamControl control(spec, 0, [](const FormatSpec&, const FrameSpec&, uint32_t) { return 4096u; });
    ProbeBlock proposal;
    proposal.formatIndex = 1;
    proposal.frameIndex = 1;
    // The zero in the descriptor is only what the host reads. Asked for interval 0, the camera
    // picks its first interval, 333333.
    EXPECT_EQ(control.negotiate(proposal).frameInterval, 333333u);
    // GET_DEF must agree with the negotiation and not repeat the zero from the descriptor.
    const auto def = control.get(uvc::kVsProbe, uvc::kGetDef, 26);
    ASSERT_TRUE(def);
    EXPECT_EQ(ProbeBlock::parse(*def).frameInterval, 333333u);
}

// Encodes each layout as text and parses it again, then checks handwritten text, text that must be
// refused, and the settings for GUIDs and a zero default.
TEST(CameraLayouts, EveryLayoutRoundTripsThroughItsConfigurationFile)
{
    // All eight start as the default camera and each changes a few settings, so a failure,
    // labelled with its index, points to those settings.
    std::vector<CameraSpec> specs(8);
    specs[0].formats = {mjpegFormat({FrameSpec::continuous(640, 480, {333333, 1000000, 166667}, 666667),
                                     FrameSpec::continuous(320, 240, {333333, 333333, 0})})};
    FrameSpec withDefault(640, 480, {333333, 666666});
    withDefault.defaultInterval = 666666;
    specs[1].formats = {mjpegFormat({withDefault})};
    specs[2].formats = {{VideoFormat::H264, {{1920, 1080, {333333}}}, {}},
                        mjpegFormat({{640, 480, {333333}}}),
                        {VideoFormat::Hevc, {{1920, 1080, {333333}}}, {}}};
    specs[3].descriptorsAfterEndpoint = true;
    specs[4].bcdUvc = 0x0150;
    specs[5].bcdUsb = 0x0110;
    specs[5].bulkMaxPacket = 64;
    specs[5].secondInterfaceFormats = {{VideoFormat::Yuyv, {{160, 120, {333333}}}, {}}};
    // Bytes not listed in a GUID are zero, so these also check that zero bytes survive being
    // written out and read back.
    specs[6].formats = {mjpegFormat({{640, 480, {333333}}}),
                        {VideoFormat::Yuyv, {{320, 240, {333333}}}, {}, FormatGuid{'N', 'V', '1', '2'}},
                        {VideoFormat::Hevc, {{320, 240, {333333}}}, {}, FormatGuid{0xFF, 0x00, 0x7F}}};
    specs[6].forcedFormat = 2;
    FrameSpec zeroDefault(640, 480, {333333, 666666});
    zeroDefault.zeroDefaultInterval = true;
    specs[7].formats = {mjpegFormat({zeroDefault})};
    for (size_t i = 0; i < specs.size(); ++i) {
        SCOPED_TRACE(i);
        // A spec that validate refuses could not be expected to parse, so this is settled before
        // the round trip.
        ASSERT_NO_THROW(validate(specs[i]));
        const auto parsed = parseCameraConfig(encodeCameraSpec(specs[i], "layout"));
        ASSERT_EQ(parsed.size(), 1u);
        // Compares the whole spec, so a setting that the encoder leaves out shows up as soon as it
        // differs from the default.
        EXPECT_EQ(parsed[0].spec, specs[i]);
    }

    // Interval syntax: min-max/step for a range, commas for a list, and an optional @default. So
    // 333333-666666/333333@666666 reads as the triple 333333, 666666, 333333 with default 666666.
    const auto hand =
        parseCameraConfig("[camera]\nformat1 = hevc\nformat1-frames = 1280x720:333333-666666/333333@666666\n"
                          "format2 = mjpeg\nformat2-frames = 640x480:333333,666666@666666\n"
                          "interface2-format1 = yuyv\ninterface2-format1-frames = 320x240:666666\n"
                          "streaming-descriptors = endpoint\nbulk-max-packet = 64\n");
    ASSERT_EQ(hand.size(), 1u);
    const CameraSpec& spec = hand[0].spec;
    ASSERT_EQ(spec.formats.size(), 2u);
    EXPECT_EQ(spec.formats[0].format, VideoFormat::Hevc);
    EXPECT_EQ(spec.formats[0].frames[0], FrameSpec::continuous(1280, 720, {333333, 666666, 333333}, 666666));
    EXPECT_EQ(spec.formats[1].frames[0].defaultInterval, 666666u);
    EXPECT_EQ(spec.secondInterfaceFormats.size(), 1u);
    EXPECT_TRUE(spec.descriptorsAfterEndpoint);
    EXPECT_EQ(spec.bulkMaxPacket, 64);

    // Each text breaks one rule. Those without a remark are stills on an H264 format, the endpoint
    // placement on an isochronous camera, and an unknown placement word.
    const char* bad[] = {
        "[camera]\nformat1 = mjpeg\nformat1-frames = 640x480:333333-666666\n",  // range without step
        "[camera]\nformat1 = mjpeg\nformat1-frames = 640x480:666666-333333/1\n",  // min > max
        "[camera]\nformat1 = mjpeg\nformat1-frames = 640x480:333333,666666@400000\n",  // default not listed
        "[camera]\nformat1 = mjpeg\nformat1-frames = 640x480:333333-666666/1@100000\n",  // default outside the range
        "[camera]\nformat1 = h264\nformat1-frames = 640x480:333333\nformat1-stills = 640x480\n",
        "[camera]\nendpoint = isochronous\nstreaming-descriptors = endpoint\n",
        "[camera]\nstreaming-descriptors = nowhere\n",
        "[camera]\nformat1 = mjpeg\nformat1-frames = 640x480:333333\n"
        "format1-guid = 4e56313200001000800000aa00389b71\n",  // MJPEG has no GUID
        "[camera]\nformat1 = yuyv\nformat1-frames = 640x480:333333\nformat1-guid = 4e563132\n",  // not 16 bytes
        "[camera]\nformat1 = yuyv\nformat1-frames = 640x480:333333\nforced-format = 2\n",  // no format 2
    };
    // The parser must report these as std::runtime_error. The std::invalid_argument that validate
    // throws is not derived from it, so it would not satisfy this check.
    for (const char* text : bad)
        EXPECT_THROW(parseCameraConfig(text), std::runtime_error) << text;

    const auto unknown = parseCameraConfig("[camera]\nformat1 = mjpeg\nformat1-frames = 640x480:333333,666666@0\n"
                                           "format2 = yuyv\nformat2-frames = 320x240:333333\n"
                                           "format2-guid = 4e56313200001000800000aa00389b71\nforced-format = 2\n");
    ASSERT_EQ(unknown.size(), 1u);
    const CameraSpec& withGuid = unknown[0].spec;
    // An @0 is not taken as a default that is missing from the list: it sets the flag and leaves
    // defaultInterval at 0.
    EXPECT_TRUE(withGuid.formats[0].frames[0].zeroDefaultInterval);
    EXPECT_EQ(withGuid.formats[0].frames[0].defaultInterval, 0u);
    ASSERT_TRUE(withGuid.formats[1].guid.has_value());
    // The GUID is written as 32 hex digits in the order the bytes are sent: the first pair 4e is
    // 'N' and the last pair is 0x71.
    EXPECT_EQ((*withGuid.formats[1].guid)[0], 'N');
    EXPECT_EQ((*withGuid.formats[1].guid)[15], 0x71);
    EXPECT_FALSE(withGuid.formats[0].guid.has_value());
    EXPECT_EQ(withGuid.forcedFormat, 2);
}

}  // namespace
