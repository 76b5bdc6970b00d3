/*
 * Drives UvcFunction, the model of a USB camera's control side, by handing it setup packets
 * directly, so no USB device or event loop is involved. The fixture builds GET and SET requests,
 * passes them to control() and returns the ControlOutcome, whose stall, data, stream and
 * stillTrigger members the tests compare. Host steps such as selecting an alternate setting,
 * clearing a halt or arming a start fault are direct method calls on the same object. gtest builds
 * a new fixture for each test, so state carries over only between the steps inside one test, and
 * there the order of steps matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "model/uvc_function.h"

namespace {

using namespace ovtest;
using namespace ovtest::vcam;

// Frame intervals count units of 100 ns: 10,000,000 / 30 gives 333333 and 10,000,000 / 15 gives
// 666666.
constexpr uint32_t k30 = 333333, k15 = 666666;

// 0xA1 marks a class request to an interface with data going to the host. The selector sits in the
// high byte of wValue, and wIndex holds the entity above the interface: selector 3 of entity 1 on
// interface 0 gives wValue 0x0300 and wIndex 0x0100. Entity 0 addresses the interface itself, as
// the probe and commit requests do.
SetupPacket classGet(uint8_t request, uint8_t interfaceNumber, uint8_t entity, uint8_t selector, uint16_t length) {
  return {0xA1, request, static_cast<uint16_t>(selector << 8),
          static_cast<uint16_t>(entity << 8 | interfaceNumber), length};
}
// Same layout as classGet with the direction bit clear (0x21), so the data stage goes to the
// camera.
SetupPacket classSet(uint8_t interfaceNumber, uint8_t entity, uint8_t selector, uint16_t length) {
  return {0x21, uvc::kSetCur, static_cast<uint16_t>(selector << 8),
          static_cast<uint16_t>(entity << 8 | interfaceNumber), length};
}

// Holds a bulk camera built from the default CameraSpec. Derived fixtures pass another spec to the
// constructor, because function_ takes its spec when it is built.
class UvcFunctionTest : public ::testing::Test {
 protected:
  explicit UvcFunctionTest(CameraSpec spec = {}) : function_(std::move(spec), 0, sizer()) {}
  // Payload size depends on the frame width alone, which makes the expected numbers easy to
  // derive: 640 gives 6400, 1280 gives 12800 and 1920 gives 19200.
  static PayloadSizer sizer() {
    return [](const FormatSpec&, const FrameSpec& frame, uint32_t) { return uint32_t{frame.width} * 10u; };
  }
  // wLength is taken from the data, so a test provokes a wrong length by passing a vector of
  // another size.
  ControlOutcome set(uint8_t interfaceNumber, uint8_t entity, uint8_t selector, std::vector<uint8_t> data) {
    return function_.control(classSet(interfaceNumber, entity, selector, static_cast<uint16_t>(data.size())), data);
  }
  // The length is what the host asks for; the answer may be shorter, as the 34-byte read of a
  // 26-byte block shows.
  ControlOutcome get(uint8_t request, uint8_t interfaceNumber, uint8_t entity, uint8_t selector, uint16_t length) {
    return function_.control(classGet(request, interfaceNumber, entity, selector, length), {});
  }
  // Reads back the current block, or the committed one with kVsCommit. The check is an EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  ProbeBlock probe(uint8_t selector = uvc::kVsProbe) {
    const ControlOutcome o = get(uvc::kGetCur, kStreamingInterface, 0, selector, 26);
    EXPECT_FALSE(o.stall);
    return ProbeBlock::parse(o.data);
  }
  // Fills in only format, frame and interval; the other fields keep the ProbeBlock defaults. The
  // default length suits a UVC 1.0 camera, a 1.1 camera needs 34.
  ControlOutcome propose(uint8_t selector, uint8_t format, uint8_t frame, uint32_t interval, size_t length = 26) {
    ProbeBlock p;
    p.formatIndex = format;
    p.frameIndex = frame;
    p.frameInterval = interval;
    return set(kStreamingInterface, 0, selector, p.serialize(length));
  }

  UvcFunction function_;
};

// A proposal outside the offer is adjusted rather than stalled, and the host learns the result by
// reading the probe block back. For 700000 the offered 666666 is only 33334 away, so 15 fps wins.
// In the 9/9 case the frame index is limited within the format already chosen, giving frame 2 of
// format 2.
TEST_F(UvcFunctionTest, ProbeClampsProposalsToWhatTheCameraOffers) {
  const struct {
    uint8_t format, frame;
    uint32_t interval;
    uint8_t wantFormat, wantFrame;
    uint32_t wantInterval;
    uint32_t wantPayload;
  } cases[] = {
      {1, 1, k30, 1, 1, k30, 19200},      // exact
      {1, 2, 0, 1, 2, k30, 12800},        // 0 = default interval
      {1, 3, 700000, 1, 3, k15, 6400},    // nearest interval
      {1, 3, 1, 1, 3, k30, 6400},         // faster than anything offered
      {0, 0, k15, 1, 1, k15, 19200},      // index 0 means the first
      {9, 9, k30, 2, 2, 1000000, 12800},  // beyond the last: last format, last frame, its only interval
      {2, 1, k15, 2, 1, k30, 6400},       // YUYV 640x480 offers 30 fps only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.format) << "/" << int(c.frame) << "@" << c.interval);
    ASSERT_FALSE(propose(uvc::kVsProbe, c.format, c.frame, c.interval).stall);
    const ProbeBlock p = probe();
    EXPECT_EQ(p.formatIndex, c.wantFormat);
    EXPECT_EQ(p.frameIndex, c.wantFrame);
    EXPECT_EQ(p.frameInterval, c.wantInterval);
    EXPECT_EQ(p.maxPayloadTransferSize, c.wantPayload);
    // Indexes in the protocol start at 1, the vectors at 0. The frame is copied because the
    // temporary CameraSpec is gone after this statement.
    const FrameSpec frame = CameraSpec{}.formats[c.wantFormat - 1].frames[c.wantFrame - 1];
    // The expected limit is two bytes per pixel for both formats, not just for YUYV.
    EXPECT_EQ(p.maxVideoFrameSize, uint32_t{frame.width} * frame.height * 2);
  }
}

// The block length follows from the UVC version of the camera, and a SET_CUR must match it
// exactly, while a GET_CUR that asks for more simply gets the 26 bytes there are.
TEST_F(UvcFunctionTest, ProbeBlockOfUvc10Is26BytesAndWrongLengthsStall) {
  EXPECT_EQ(get(uvc::kGetLen, kStreamingInterface, 0, uvc::kVsProbe, 2).data, (std::vector<uint8_t>{26, 0}));
  EXPECT_EQ(get(uvc::kGetInfo, kStreamingInterface, 0, uvc::kVsProbe, 1).data, (std::vector<uint8_t>{3}));
  EXPECT_EQ(get(uvc::kGetCur, kStreamingInterface, 0, uvc::kVsProbe, 34).data.size(), 26u);
  EXPECT_TRUE(propose(uvc::kVsProbe, 1, 1, k30, 34).stall);
  EXPECT_TRUE(propose(uvc::kVsCommit, 1, 1, k30, 22).stall);
  // The stalled commit above must leave the stream stopped.
  EXPECT_FALSE(function_.streaming());
  // bytes of the block land where the host reads them
  ASSERT_FALSE(propose(uvc::kVsProbe, 1, 2, k15).stall);
  // Checks the raw bytes without ProbeBlock::parse, since an error shared by serialize and parse
  // would cancel out. The interval is little endian from offset 4: 666666 is 0x000A2C2A, sent as
  // 2A 2C 0A 00.
  const std::vector<uint8_t> raw = get(uvc::kGetCur, kStreamingInterface, 0, uvc::kVsProbe, 26).data;
  EXPECT_EQ(raw[2], 1);
  EXPECT_EQ(raw[3], 2);
  EXPECT_EQ(raw[4] | raw[5] << 8 | raw[6] << 16 | raw[7] << 24, static_cast<int>(k15));
}

// Same camera as a UVC 1.1 device; bcdUvc is binary coded decimal, so 0x0110 reads as 1.10.
class Uvc11FunctionTest : public UvcFunctionTest {
 protected:
  static CameraSpec spec() {
    CameraSpec s;
    s.bcdUvc = 0x0110;
    s.clockFrequency = 30000000;
    return s;
  }
  Uvc11FunctionTest() : UvcFunctionTest(spec()) {}
};

TEST_F(Uvc11FunctionTest, ProbeBlockOfUvc11Is34BytesWithClockAndFraming) {
  EXPECT_EQ(get(uvc::kGetLen, kStreamingInterface, 0, uvc::kVsProbe, 2).data, (std::vector<uint8_t>{34, 0}));
  // The length that a UVC 1.0 camera accepts is refused here.
  EXPECT_TRUE(propose(uvc::kVsProbe, 1, 1, k30, 26).stall);
  ASSERT_FALSE(propose(uvc::kVsProbe, 1, 1, k30, 34).stall);
  const std::vector<uint8_t> raw = get(uvc::kGetCur, kStreamingInterface, 0, uvc::kVsProbe, 34).data;
  ASSERT_EQ(raw.size(), 34u);
  const ProbeBlock p = ProbeBlock::parse(raw);
  // propose does not set the clock, so this value has to come from the camera's spec.
  EXPECT_EQ(p.clockFrequency, 30000000u);
  EXPECT_EQ(p.framingInfo, 0x03);
  EXPECT_EQ(p.preferredVersion, 1);
}

// A bulk interface has no bandwidth setting to select, so the commit itself starts the stream.
// Either alternate 0 or clearing the halt on the video endpoint ends it, and each needs a new
// commit before the next stop can be seen.
TEST_F(UvcFunctionTest, BulkCameraStreamsFromTheCommitUntilAlternateZeroOrHalt) {
  ControlOutcome o = propose(uvc::kVsCommit, 1, 2, k15);
  EXPECT_EQ(o.stream, StreamChange::Start);
  EXPECT_TRUE(function_.streaming());
  EXPECT_EQ(function_.params().width, 1280);
  EXPECT_EQ(function_.params().frameInterval, k15);
  EXPECT_EQ(probe(uvc::kVsCommit).frameIndex, 2);
  EXPECT_EQ(function_.setInterface(kStreamingInterface, 0), StreamChange::Stop);
  EXPECT_EQ(propose(uvc::kVsCommit, 1, 1, k30).stream, StreamChange::Start);
  EXPECT_EQ(function_.clearHalt(kVideoEndpoint), StreamChange::Stop);
  // A refused alternate gives a result that tests false, which differs from StreamChange::None,
  // the answer to an accepted change without effect on the stream.
  EXPECT_FALSE(function_.setInterface(kStreamingInterface, 1));  // a bulk camera has no alternate 1
  // Two commits started the stream; the refused alternate adds nothing to the count.
  EXPECT_EQ(function_.streamStarts(), 2u);
}

// Alternate n carries isoPacketSizes[n - 1] bytes, so alternates 1 to 3 exist and 0 has no
// bandwidth.
class IsoFunctionTest : public UvcFunctionTest {
 protected:
  static CameraSpec spec() {
    CameraSpec s;
    s.endpoint = EndpointType::Isochronous;
    s.isoPacketSizes = {512, 1024, 3072};
    return s;
  }
  IsoFunctionTest() : UvcFunctionTest(spec()) {}
};

// Streaming needs both a commit and a nonzero alternate setting. The test first selects an
// alternate without a commit, then commits at alternate 0, and sees Start only when both
// conditions hold.
TEST_F(IsoFunctionTest, IsochronousCameraStreamsOnceAnAlternateSettingHasBandwidth) {
  EXPECT_FALSE(function_.endpointActive(kVideoEndpoint));
  EXPECT_EQ(function_.setInterface(kStreamingInterface, 2), StreamChange::None);  // nothing committed yet
  EXPECT_EQ(function_.isoCapacity(), 1024u);
  EXPECT_EQ(function_.setInterface(kStreamingInterface, 0), StreamChange::None);
  EXPECT_EQ(propose(uvc::kVsCommit, 1, 3, k30).stream, StreamChange::None);
  EXPECT_FALSE(function_.streaming());
  EXPECT_EQ(function_.setInterface(kStreamingInterface, 3), StreamChange::Start);
  EXPECT_TRUE(function_.endpointActive(kVideoEndpoint));
  EXPECT_EQ(function_.isoCapacity(), 3072u);
  // Unlike on the bulk camera, clearing the halt leaves the isochronous stream running; alternate
  // 0 is what stops it.
  EXPECT_EQ(function_.clearHalt(kVideoEndpoint), StreamChange::None);
  EXPECT_EQ(function_.setInterface(kStreamingInterface, 0), StreamChange::Stop);
  EXPECT_FALSE(function_.setInterface(kStreamingInterface, 4));
  EXPECT_EQ(function_.descriptors().isoAlternates, (std::vector<uint16_t>{512, 1024, 3072}));
}

// Requests to a unit are answered from the register table of the default spec. A GET shorter than
// the register returns its first bytes, as with 4 of 8, and GET_LEN answers in two little-endian
// bytes. The answer column is ignored for the cases that stall.
TEST_F(UvcFunctionTest, RegisterTableAnswersPerRequestAndStallsTheRest) {
  const struct {
    uint8_t request, unit, selector;
    uint16_t length;
    bool stalls;
    std::vector<uint8_t> answer;
  } cases[] = {
      {uvc::kGetCur, 1, 3, 8, false, std::vector<uint8_t>(8, 0)},
      {uvc::kGetCur, 1, 3, 4, false, std::vector<uint8_t>(4, 0)},
      {uvc::kGetMax, 1, 3, 8, false, std::vector<uint8_t>(8, 0xFF)},
      {uvc::kGetRes, 1, 3, 8, false, {1, 0, 0, 0, 0, 0, 0, 0}},
      {uvc::kGetLen, 1, 3, 2, false, {8, 0}},
      {uvc::kGetInfo, 1, 3, 1, false, {3}},
      {uvc::kGetLen, 1, 13, 2, false, {5, 0}},
      {uvc::kGetDef, 1, 13, 5, false, std::vector<uint8_t>(5, 0)},
      {uvc::kGetCur, 1, 0x20, 8, true, {}},  // unknown selector
      {uvc::kGetCur, 2, 3, 8, true, {}},  // unknown unit
      {uvc::kGetCur, 9, 3, 8, true, {}},  // no such entity
      {0x88, 1, 3, 8, true, {}},  // not a request
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.request) << " " << int(c.unit) << "/" << int(c.selector));
    const ControlOutcome o = get(c.request, kControlInterface, c.unit, c.selector, c.length);
    EXPECT_EQ(o.stall, c.stalls);
    if (!c.stalls) {
      EXPECT_EQ(o.data, c.answer);
    }
  }
}

// The register at unit 1, selector 13 keeps what was written, and the log keeps accepted writes in
// order. Of the four SET_CURs sent, the short one and the one to unit 3 leave no entry, so the log
// holds two; the GET between them adds none.
TEST_F(UvcFunctionTest, SetCurIsLoggedOnlyWhenAcceptedAndButtonReadsPressed) {
  EXPECT_FALSE(set(kControlInterface, 1, 13, {1, 2, 3, 4, 5}).stall);
  EXPECT_TRUE(set(kControlInterface, 1, 13, {1, 2, 3, 4}).stall);  // a 5-byte register
  EXPECT_TRUE(set(kControlInterface, 3, 13, {1, 2, 3, 4, 5}).stall);
  EXPECT_EQ(get(uvc::kGetCur, kControlInterface, 1, 13, 5).data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  ASSERT_FALSE(propose(uvc::kVsProbe, 1, 1, k30).stall);
  const auto& log = function_.setCurLog().entries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], (SetCurRecord{kControlInterface, 1, 13, {1, 2, 3, 4, 5}}));
  EXPECT_EQ(log[1].interfaceNumber, kStreamingInterface);
  EXPECT_EQ(log[1].selector, uvc::kVsProbe);
  EXPECT_EQ(log[1].data.size(), 26u);

  // While the button is held, selector 3 of unit 1 reads a fixed pattern; releasing it brings back
  // the zeros without any SET_CUR from the host.
  function_.setButton(true);
  EXPECT_EQ(get(uvc::kGetCur, kControlInterface, 1, 3, 8).data, (std::vector<uint8_t>{0x7A, 0x60, 0, 0, 0, 0, 0, 0}));
  function_.setButton(false);
  EXPECT_EQ(get(uvc::kGetCur, kControlInterface, 1, 3, 8).data, std::vector<uint8_t>(8, 0));
}

// wValue carries the descriptor type above its index, and wIndex the language, 0x0409 for US
// English.
TEST_F(UvcFunctionTest, StandardRequestsServeDescriptorsAndStallMissingStrings) {
  const auto getDescriptor = [&](uint8_t type, uint8_t index, uint16_t length) {
    return function_.control({0x80, usb::kGetDescriptor, static_cast<uint16_t>(type << 8 | index), 0x0409, length},
                             {});
  };
  EXPECT_EQ(getDescriptor(usb::kDescDevice, 0, 18).data, function_.descriptors().device);
  // A host first reads only the 9-byte header to learn the total length, so the answer must be cut
  // to the length asked for.
  EXPECT_EQ(getDescriptor(usb::kDescConfiguration, 0, 9).data.size(), 9u);
  // The first byte is the descriptor's own length: 2 header bytes plus 8 characters of 2 bytes in
  // UTF-16 make 18, although 255 were requested.
  EXPECT_EQ(getDescriptor(usb::kDescString, kSerialIndex, 255).data,
            (std::vector<uint8_t>{18, 3, 'V', 0, 'C', 0, 'A', 0, 'M', 0, '0', 0, '0', 0, '0', 0, '1', 0}));
  EXPECT_TRUE(getDescriptor(usb::kDescString, 7, 255).stall);
}

// Faults are used up by commits: with two failed starts armed, the third commit succeeds. Stall
// refuses the commit itself, while NoData accepts it and reports Start but raises noData(), which
// the next commit clears.
TEST_F(UvcFunctionTest, StartFaultsRefuseOrFailTheFirstCommits) {
  function_.setRefuseCommit(true);
  EXPECT_TRUE(propose(uvc::kVsCommit, 1, 1, k30).stall);
  function_.setRefuseCommit(false);
  function_.setFailedStarts(2, StartFailure::Stall);
  EXPECT_TRUE(propose(uvc::kVsCommit, 1, 1, k30).stall);
  EXPECT_TRUE(propose(uvc::kVsCommit, 1, 1, k30).stall);
  EXPECT_EQ(propose(uvc::kVsCommit, 1, 1, k30).stream, StreamChange::Start);
  EXPECT_FALSE(function_.noData());
  function_.setFailedStarts(1, StartFailure::NoData);
  // The stream from the commit above was not stopped, so this also shows that a commit on a
  // running stream reports Start again.
  EXPECT_EQ(propose(uvc::kVsCommit, 1, 1, k30).stream, StreamChange::Start);
  EXPECT_TRUE(function_.noData());
  EXPECT_EQ(propose(uvc::kVsCommit, 1, 1, k30).stream, StreamChange::Start);
  EXPECT_FALSE(function_.noData());
}

// The passing and refused requests are counted over probes and commits together. With passing 1
// and count 2, request 0 goes through, 1 and 2 stall, and 3 to 5 succeed. A count of 0 refuses
// until clearRefusedNegotiation is called.
TEST_F(UvcFunctionTest, NegotiationRefusalsLetTheFirstSetCursThroughThenStallProbesAndCommits) {
  const struct {
    uint32_t passing, count;
    std::vector<bool> stalls;  // probe, commit, probe, commit, ...
  } cases[] = {
      {0, 0, {true, true, true, true, true, true}},       // all until cleared
      {1, 0, {false, true, true, true, true, true}},      // a probe, then nothing
      {1, 2, {false, true, true, false, false, false}},   // two refused, then the camera recovers
      {3, 1, {false, false, false, true, false, false}},  // a whole start, then one refusal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "passing " << c.passing << " count " << c.count);
    function_.setRefusedNegotiation(c.passing, c.count);
    for (size_t i = 0; i < c.stalls.size(); ++i) {
      const uint8_t selector = i % 2 == 0 ? uvc::kVsProbe : uvc::kVsCommit;
      EXPECT_EQ(propose(selector, 1, 1, k30).stall, c.stalls[i]) << "request " << i;
    }
    // GETs are answered throughout.
    EXPECT_FALSE(get(uvc::kGetCur, kStreamingInterface, 0, uvc::kVsProbe, 26).stall);
    // Needed for the cases with count 0, which would otherwise go on refusing the two proposals
    // below.
    function_.clearRefusedNegotiation();
    EXPECT_FALSE(propose(uvc::kVsProbe, 1, 1, k30).stall);
    EXPECT_FALSE(propose(uvc::kVsCommit, 1, 1, k30).stall);
  }
}

// Without a still commit the camera reports a default size for the committed format. The 11-byte
// still block names format 1 in byte 0 and still size 2 in byte 1, which selects 1920x1080. Only a
// trigger value of 1 asks for a picture; 0 is accepted without one.
TEST_F(UvcFunctionTest, StillTriggerAsksForAStillOfTheCommittedSize) {
  ASSERT_FALSE(propose(uvc::kVsCommit, 1, 1, k30).stall);
  EXPECT_EQ(function_.stillSize(), (ImageSize{2592, 1944}));
  std::vector<uint8_t> still(11, 0);
  still[0] = 1;
  still[1] = 2;
  EXPECT_FALSE(set(kStreamingInterface, 0, uvc::kVsStillCommit, still).stall);
  EXPECT_EQ(function_.stillSize(), (ImageSize{1920, 1080}));
  EXPECT_TRUE(set(kStreamingInterface, 0, uvc::kVsStillTrigger, {1}).stillTrigger);
  EXPECT_FALSE(set(kStreamingInterface, 0, uvc::kVsStillTrigger, {0}).stillTrigger);
}

}  // namespace
