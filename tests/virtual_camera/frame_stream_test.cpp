/*
 * Drives a FrameStream by hand: frames are pushed in, payloads are pulled out as isochronous
 * packets or bulk transfers, and their headers and joined data are compared with the original
 * bytes. The fixture holds the counters, log and faults that the stream works with, so a test can
 * set faults after open and read the results after draining. Capture and send times are plain
 * arguments, which makes the time stamps exact. With the fixture's stream, open must come before
 * push, drain or fillBulk.
 */
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "model/frame_stream.h"
#include "model/jpeg_strips.h"
#include "model/usb.h"

namespace {

using namespace ovtest;
using namespace ovtest::vcam;

// One payload with its 12-byte header: length, flags, four bytes of capture time and the source
// clock, both little-endian, then the data from byte 12. The top byte is widened to uint32_t
// before the shift because a value of 128 or more would not fit a signed int.
struct Payload {
  std::vector<uint8_t> bytes;
  uint8_t flags() const { return bytes[1]; }
  uint32_t pts() const { return bytes[2] | bytes[3] << 8 | bytes[4] << 16 | uint32_t{bytes[5]} << 24; }
  uint32_t scr() const { return bytes[6] | bytes[7] << 8 | bytes[8] << 16 | uint32_t{bytes[9]} << 24; }
  std::vector<uint8_t> data() const { return {bytes.begin() + 12, bytes.end()}; }
};

// The step of 7 is odd, so the bytes run through 256 different values before repeating, which
// exposes lost or reordered data. Another seed shifts every byte: seed 3 starts 3, 10, 17.
FrameBytes bytesOf(size_t size, uint8_t seed = 0) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(size);
  for (size_t i = 0; i < size; ++i) (*bytes)[i] = static_cast<uint8_t>(i * 7 + seed);
  return bytes;
}

class FrameStreamTest : public ::testing::Test {
 protected:
  // Replaces an earlier stream, so a test can open again with another payload size; the counters
  // and log carry on. The frame interval is in units of 100 ns, about 30 frames a second.
  void open(uint32_t maxPayload, VideoFormat format = VideoFormat::Mjpeg) {
    StreamParams params;
    params.format = format;
    params.width = 640;
    params.height = 480;
    params.frameInterval = 333333;
    params.maxPayload = maxPayload;
    params.clockFrequency = 1000000;  // one tick per microsecond
    stream_ = std::make_unique<FrameStream>(params, false, counters_, log_, faults_);
  }
  void push(FrameBytes bytes, bool still = false, uint64_t at = 1000) {
    CapturedFrame f;
    f.source.bytes = std::move(bytes);
    f.width = 640;
    f.height = 480;
    f.still = still;
    f.captureMicros = at;
    stream_->push(f);
  }
  // Every payload until the stream is idle, as isochronous packets.
  std::vector<Payload> drain(size_t capacity, uint64_t now = 5000) {
    // The clock advances by one per call, so payload i leaves at now + i. The loop ends at the
    // first packet of size 0.
    std::vector<Payload> out;
    std::vector<uint8_t> buffer(capacity);
    while (size_t n = stream_->readIsoPacket(buffer.data(), capacity, now++)) out.push_back({{buffer.begin(), buffer.begin() + static_cast<long>(n)}});
    return out;
  }
  static std::vector<uint8_t> join(const std::vector<Payload>& payloads) {
    std::vector<uint8_t> all;
    for (const Payload& p : payloads) {
      const auto d = p.data();
      all.insert(all.end(), d.begin(), d.end());
    }
    return all;
  }

  StreamCounters counters_;
  FrameLog log_;
  FrameFaults faults_;
  // Declared last so that it is destroyed first, before the counters, log and faults it was given.
  std::unique_ptr<FrameStream> stream_;
};

TEST_F(FrameStreamTest, PayloadHeadersCarryFrameIdEndOfFrameTimesAndStillBit) {
  open(1000);
  // A payload of 1000 bytes carries 988 of data, so 2500 bytes need three (988 + 988 + 524) and
  // the 100-byte still needs one.
  const FrameBytes first = bytesOf(2500), second = bytesOf(100, 3);
  push(first, false, 1000);
  push(second, true, 34333);
  const std::vector<Payload> payloads = drain(1000, 40000);
  ASSERT_EQ(payloads.size(), 4u);
  for (size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    const Payload& p = payloads[i];
    EXPECT_EQ(p.bytes[0], 12);
    EXPECT_EQ(p.flags() & (uvc::kEoh | uvc::kPts | uvc::kScr), uvc::kEoh | uvc::kPts | uvc::kScr);
    EXPECT_LE(p.bytes.size(), 1000u);
    // The frame ID bit flips between frames, which lets a receiver tell them apart even when an
    // end-of-frame bit is missing.
    EXPECT_EQ(p.flags() & uvc::kFid, i < 3 ? 0 : 1);
    EXPECT_EQ(bool(p.flags() & uvc::kEof), i == 2 || i == 3);
    EXPECT_EQ(bool(p.flags() & uvc::kStill), i == 3);
    EXPECT_EQ(p.pts(), i < 3 ? 1000u : 34333u);   // capture time, the same in every payload of a frame
    EXPECT_EQ(p.scr(), 40000u + i);               // source clock when the payload left
    EXPECT_FALSE(p.flags() & uvc::kError);
  }
  EXPECT_EQ(join({payloads.begin(), payloads.begin() + 3}), *first);
  EXPECT_EQ(payloads[3].data(), *second);
  EXPECT_TRUE(stream_->idle());

  ASSERT_EQ(log_.entries().size(), 2u);
  // The second entry: sequence counts from one, streamIndex from zero.
  const FrameRecord& r = log_.entries()[1];
  EXPECT_EQ(r.sequence, 2u);
  EXPECT_EQ(r.streamIndex, 1u);
  EXPECT_EQ(r.size, 100u);
  EXPECT_TRUE(r.still);
  EXPECT_EQ(r.frameId, 1);
  EXPECT_EQ(r.hash, frameHash(second->data(), second->size()));
  EXPECT_EQ(counters_.framesSent, 2u);
  EXPECT_EQ(counters_.stillFramesSent, 1u);
  EXPECT_EQ(counters_.payloadsSent, 4u);
}

// A payload of 2048 bytes carries 2036 of data. A frame of 3000 bytes thus becomes payloads of
// 2048 and 976, and one of 3048 becomes 2048 and 1024.
TEST_F(FrameStreamTest, BulkTransfersEndLikeOnTheWire) {
  // Payloads go out in 512-byte packets; see FrameStream::fillBulk.
  const struct {
    // A packet shorter than 512 bytes ends a transfer. A full-size payload of 2048 has none, so
    // the next payload may follow in the same transfer: 2048 + 976 = 3024. A last payload of 1024
    // also fills its packets, so a zero-length one must mark the end. With room for 2048 it closes
    // the transfer of 1024; with room for just 1024 that transfer is already full, and the marker
    // becomes an empty transfer of its own.
    const char* what;
    uint32_t maxPayload;
    size_t frameSize, capacity;
    std::vector<size_t> transfers;
  } cases[] = {
      {"one payload per transfer", 2048, 3000, 2048, {2048, 976}},
      {"payload split over transfers", 2048, 3000, 1024, {1024, 1024, 976}},
      {"full-size payload continues", 2048, 3000, 4096, {3024}},
      {"zero-length packet ends a short transfer", 2048, 3048, 2048, {2048, 1024}},
      {"zero-length packet after a full transfer", 2048, 3048, 1024, {1024, 1024, 1024, 0}},
      {"short packet inside a big transfer", 1500, 1000, 65536, {1012}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    counters_ = {};
    open(c.maxPayload);
    const FrameBytes frame = bytesOf(c.frameSize);
    push(frame);
    std::vector<size_t> sizes;
    std::vector<uint8_t> all;
    // The guard turns a stream that never becomes idle into a failed comparison instead of an
    // endless loop.
    for (int guard = 0; guard < 20 && !stream_->idle(); ++guard) {
      std::vector<uint8_t> transfer;
      ASSERT_TRUE(stream_->fillBulk(transfer, c.capacity, 100));
      sizes.push_back(transfer.size());
      all.insert(all.end(), transfer.begin(), transfer.end());
    }
    EXPECT_EQ(sizes, c.transfers);
    std::vector<uint8_t> more;
    EXPECT_FALSE(stream_->fillBulk(more, c.capacity, 100)) << "no data: the transfer waits";
    EXPECT_TRUE(more.empty());
    // strip the headers: every payload starts at a multiple of maxPayload
    std::vector<uint8_t> data;
    // Stepping by maxPayload works because just the last payload of a frame may be shorter;
    // std::min stops at its end.
    for (size_t at = 0; at < all.size(); at += c.maxPayload)
      data.insert(data.end(), all.begin() + static_cast<long>(at) + 12,
                  all.begin() + static_cast<long>(std::min<size_t>(all.size(), at + c.maxPayload)));
    EXPECT_EQ(data, *frame);
  }
}

TEST_F(FrameStreamTest, IsochronousPacketsHoldWholePayloadsOfAtMostTheirSize) {
  open(3072);
  push(bytesOf(5000));
  std::vector<uint8_t> buffer(3072);
  // The room in the packet limits the payload as well as maxPayload does. The header is repeated
  // in each packet, so these two carry 1012 and 3060 bytes of data and leave 928 for the last.
  EXPECT_EQ(stream_->readIsoPacket(buffer.data(), 1024, 0), 1024u);
  EXPECT_EQ(stream_->readIsoPacket(buffer.data(), 3072, 0), 3072u);
  const std::vector<Payload> rest = drain(3072);
  EXPECT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].bytes.size(), 5000u - 1012 - 3060 + 12);
  EXPECT_EQ(stream_->readIsoPacket(buffer.data(), 3072, 0), 0u) << "idle: empty packet";
}

TEST_F(FrameStreamTest, FullCameraBufferDropsTheOldestFrameNotYetStarted) {
  open(100000);
  // Nothing is read between the pushes, so no frame has started when the third arrives. Two frames
  // can wait, and the first one gives way.
  push(bytesOf(10, 1));
  push(bytesOf(10, 2));
  push(bytesOf(10, 3));
  EXPECT_EQ(counters_.framesDropped, 1u);
  const std::vector<Payload> payloads = drain(100000);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0].data(), *bytesOf(10, 2));
  EXPECT_EQ(payloads[1].data(), *bytesOf(10, 3));
}

TEST_F(FrameStreamTest, FrameFaultsApplyToTheRequestedNumberOfFrames) {
  open(400);
  // The counts run independently: the first frame gets all three faults, the second just the error
  // bit, and the later ones none. The truncation cuts 1000 bytes to 500.
  faults_.set(Fault::payloadError(2));
  faults_.set(Fault::dropEndOfFrame(1));
  faults_.set(Fault::truncateFrame(1, 0));
  std::vector<Payload> payloads;
  for (uint8_t seed : {0, 1, 2, 9}) {
    // Drained before the next push, since four waiting frames would overflow the buffer and some
    // would be dropped.
    push(bytesOf(1000, seed));
    const std::vector<Payload> frame = drain(400);
    payloads.insert(payloads.end(), frame.begin(), frame.end());
  }

  std::vector<std::vector<Payload>> frames;
  for (const Payload& p : payloads) {
    // Payloads are grouped by the change of frame ID and not by the end-of-frame bit, which the
    // first frame lacks.
    if (frames.empty() || (frames.back().back().flags() & uvc::kFid) != (p.flags() & uvc::kFid)) frames.emplace_back();
    frames.back().push_back(p);
  }
  ASSERT_EQ(frames.size(), 4u);
  const auto all = [](const std::vector<Payload>& f, uint8_t bit) {
    return std::all_of(f.begin(), f.end(), [&](const Payload& p) { return p.flags() & bit; });
  };
  EXPECT_TRUE(all(frames[0], uvc::kError));
  EXPECT_TRUE(all(frames[1], uvc::kError));
  EXPECT_FALSE(frames[2][0].flags() & uvc::kError);
  EXPECT_FALSE(frames[0].back().flags() & uvc::kEof) << "end of frame dropped";
  EXPECT_TRUE(frames[1].back().flags() & uvc::kEof);
  EXPECT_EQ(join(frames[0]).size(), 500u) << "truncated to half";
  EXPECT_EQ(join(frames[1]), *bytesOf(1000, 1));
  EXPECT_EQ(join(frames[3]), *bytesOf(1000, 9));
  const auto& log = log_.entries();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[0].error && log[0].missingEndOfFrame && log[0].truncated);
  EXPECT_EQ(log[0].size, 500u);
  // The log holds the size and hash of the bytes that were sent, not of the frame that was pushed.
  EXPECT_EQ(log[0].hash, frameHash(bytesOf(1000, 0)->data(), 500));
  EXPECT_TRUE(log[1].error && !log[1].truncated && !log[1].missingEndOfFrame);
  EXPECT_FALSE(log[3].error || log[3].truncated);
}

TEST_F(FrameStreamTest, CorruptJpegIsRejectedByTheDecoder) {
  JpegStripComposer composer(320, 240, 85);
  const auto good = std::make_shared<std::vector<uint8_t>>(composer.compose(1));
  // Large enough for the whole JPEG in one payload, so the payload's data can go to the decoder as
  // it is.
  open(1 << 20);
  faults_.set(Fault::corruptJpeg(1));
  // Both pushes share one buffer. The second frame must still decode, so the damage done to the
  // first may not reach the shared bytes.
  push(good);
  push(good);
  const std::vector<Payload> payloads = drain(1 << 20);
  ASSERT_EQ(payloads.size(), 2u);
  // (a TurboJPEG handle that failed once fails the next frame too: one each)
  TjHandle decoder(tjInitDecompress()), second(tjInitDecompress());
  int w = 0, h = 0, sub = 0, space = 0;
  const std::vector<uint8_t> bad = payloads[0].data(), fine = payloads[1].data();
  EXPECT_EQ(bad.size(), good->size());
  EXPECT_NE(tjDecompressHeader3(decoder.get(), bad.data(), bad.size(), &w, &h, &sub, &space), 0);
  EXPECT_EQ(tjDecompressHeader3(second.get(), fine.data(), fine.size(), &w, &h, &sub, &space), 0);
  EXPECT_TRUE(log_.entries()[0].corrupt);
  EXPECT_EQ(log_.entries()[0].hash, frameHash(bad.data(), bad.size()));
}

TEST_F(FrameStreamTest, UnplugFaultFiresHalfwayThroughTheFrameAfterTheCount) {
  open(300);
  faults_.set(Fault::unplugMidStream(2));
  std::vector<Payload> payloads;
  for (uint8_t seed = 0; seed < 3; ++seed) {
    push(bytesOf(1000, seed));
    // In the third round the stream returns an empty packet once half the frame is out, which ends
    // the drain although the frame is not complete.
    const std::vector<Payload> more = drain(300);
    payloads.insert(payloads.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(stream_->unplugDue());
  EXPECT_EQ(stream_->framesCompleted(), 2u);
  const std::vector<uint8_t> data = join(payloads);
  // Two whole frames of 1000 bytes plus half of the third.
  ASSERT_EQ(data.size(), 2000u + 500u);
  const FrameBytes third = bytesOf(1000, 2);
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 2000, data.end()),
            std::vector<uint8_t>(third->begin(), third->begin() + 500));
}

TEST_F(FrameStreamTest, NoDataStreamSendsNothing) {
  StreamParams params;
  params.maxPayload = 1000;
  params.clockFrequency = 1000000;
  // The second argument, which open passes as false, makes the stream discard what is pushed: it
  // stays idle and fillBulk has nothing to give.
  FrameStream silent(params, true, counters_, log_, faults_);
  CapturedFrame f;
  f.source.bytes = bytesOf(10);
  silent.push(f);
  std::vector<uint8_t> transfer;
  EXPECT_FALSE(silent.fillBulk(transfer, 1000, 0));
  EXPECT_TRUE(silent.idle());
}

}  // namespace
