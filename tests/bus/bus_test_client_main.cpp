// bus_test_client: a client process of the daemon for the bus tests. It runs
// its arguments as a script, one command after another, and prints one line
// per outcome on standard output:
//
//   call METHOD ARG...   calls METHOD with the arguments read by the method's
//                        signature (i, t: numbers; b: true/false; s: text, "@"
//                        for the device id the last OpenDevice gave; ay:
//                        hexadecimal bytes). Prints
//                          reply METHOD VALUE...   (strings quoted, bytes in
//                          hex) error METHOD ERROR-NAME "MESSAGE" sent METHOD
//                          (a method without reply)
//   send METHOD ARG...   as call, without waiting for the reply (which is
//                        dropped); prints "sent METHOD" once the call is out
//   introspect           introspects the daemon's object (the daemon answers
//                        it on its loop, in the order of this connection's
//                        messages: everything sent before has reached the
//                        daemon's handlers); prints "introspected" or the error
//   ready                prints "ready UNIQUE-NAME"
//   frames N MS          waits up to MS ms for N frame notices in all ("+N":
//                        N more than so far), then prints "frames got=K
//                        in-order=0|1 device=D format=F bytes=B width=W
//                        height=H" (of the last notice)
//   hotplug N MS         waits up to MS ms for N hot-plug notices in all, then
//                        prints "hotplug" and their serials
//   signals MS           waits MS ms, then prints "signals frames=F hotplug=H
//                        stills=S buttons=B"
//   read                 reads the frame channel the last StartStreaming named,
//                        on a thread of its own, as a streaming client does
//                        (a decoded stream waits for its reader to take each
//                        frame); "unread" stops
//   taken N MS           waits up to MS ms until the reader has taken N frames
//                        from the channel, then prints "taken got=K
//                        pictures=P": P of them held a picture of the stream's
//                        size (decoded: a BGR picture that is not all zero in
//                        a sample of its bytes; native: an MJPEG record of
//                        that size)
//   stills N MS          waits up to MS ms for N still notices in all, then
//                        prints "stills" and each one as "DEVICE INDEX PATH"
//   no-ack               stops acknowledging frame notices
//   sleep MS             sleeps
//   hold                 waits until killed
//   stdin                runs each line of standard input as a script (words
//                        split at spaces; '' is the empty string) until it ends
// Exit status: 0 when the script ran to its end, 2 for a malformed script.

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bus_test_client.h"
#include "framework/binder/ovbinder/src/frame_channel_reader.h"
#include "framework/bus_interface/bus_names.h"

namespace {

using ovtest::BusTestClient;

// The protocol's lines. Standard output is handed to standard error at start,
// so that what libraries print there cannot be taken for a reply.
FILE* protocol = stdout;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(protocol, format, args);
    va_end(args);
    std::fflush(protocol);
}

const ov::bus::MethodSignature* findMethod(std::string_view name)
{
    for (const auto& method : ov::bus::kMethods) {
        if (method.name == name) {
            return &method;
        }
    }
    return nullptr;
}

// The D-Bus signature split into complete types ("siiay" -> s i i ay).
std::vector<std::string> splitSignature(std::string_view signature)
{
    std::vector<std::string> types;
    for (std::size_t i = 0; i < signature.size(); ++i) {
        if (signature[i] == 'a') {
            types.emplace_back(signature.substr(i, 2));
            ++i;
        } else {
            types.emplace_back(1, signature[i]);
        }
    }
    return types;
}

std::vector<std::uint8_t> fromHex(const std::string& text)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The device id the last OpenDevice gave, for "@".
std::string openedDeviceId;
// The channel names the last successful stream start gave.
std::vector<std::string> streamChannel;

// What the last stream start asked for: the picture size, and whether the
// daemon decodes (BGR in the slot) or hands the camera's MJPEG on.
struct StreamShape {
    int width = 0;
    int height = 0;
    bool decoded = true;
};
StreamShape requestedShape;
StreamShape streamShape;  // of the last successful start

// Takes every frame of a channel, looks at what it holds and gives the slot
// straight back.
class ChannelReader {
public:
    ChannelReader(const std::vector<std::string>& names, StreamShape shape)
        : thread_([this, names, shape] {
              try {
                  ov::binder::FrameChannelReader reader(names.at(0), names.at(1), names.at(2));
                  while (!stop_) {
                      if (reader.waitFrame(std::chrono::milliseconds(100))) {
                          const bool picture = holdsPicture(reader, shape);
                          reader.release();
                          pictures_ += picture ? 1 : 0;
                          ++taken_;
                      }
                  }
              } catch (const std::exception& e) {
                  std::fprintf(stderr, "reader: %s\n", e.what());
              }
          })
    {
    }
    ~ChannelReader()
    {
        stop_ = true;
        thread_.join();
    }

    std::size_t taken() const { return taken_; }
    std::size_t pictures() const { return pictures_; }

private:
    static constexpr std::size_t kPictureSampleStride = 61;  // not a multiple of 3: all three colours

    static bool holdsPicture(const ov::binder::FrameChannelReader& reader, const StreamShape& shape)
    {
        try {
            if (shape.decoded) {
                // A sample of the bytes, so that the slot goes back to the
                // writer as soon as a client's reader would give it back.
                const std::span<const std::uint8_t> bgr = reader.bgrFrame(shape.width, shape.height);
                for (std::size_t k = 0; k < bgr.size(); k += kPictureSampleStride) {
                    if (bgr[k] != 0) {
                        return true;
                    }
                }
                return false;
            }
            const ov::binder::MjpegFrameView record = reader.mjpegFrame();
            return record.header.width == shape.width && record.header.height == shape.height;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "reader: %s\n", e.what());
            return false;
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> taken_{0};
    std::atomic<std::size_t> pictures_{0};
    std::thread thread_;
};
std::unique_ptr<ChannelReader> channelReader;

std::string printValues(sdbus::MethodReply& reply, std::string_view signature, std::string_view method)
{
    std::string out;
    std::vector<std::string> strings;
    bool ok = true;
    for (const std::string& type : splitSignature(signature)) {
        out += ' ';
        if (type == "s") {
            std::string value;
            reply >> value;
            strings.push_back(value);
            out += quoted(value);
        } else if (type == "b") {
            bool value = false;
            reply >> value;
            ok = ok && value;
            out += value ? "true" : "false";
        } else if (type == "ay") {
            std::vector<std::uint8_t> value;
            reply >> value;
            out += "0x";
            for (const std::uint8_t byte : value) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%02x", byte);
                out += hex;
            }
        }
    }
    if (method == ov::bus::methods::kOpenDevice) {
        openedDeviceId = strings.at(0);
    } else if (ok && (method == ov::bus::methods::kStartStreaming ||
                      method == ov::bus::methods::kStartStreamingWithOptions)) {
        streamChannel = strings;
        streamShape = requestedShape;
    }
    return out;
}

void printFrames(const BusTestClient::Notices& notices)
{
    bool inOrder = true;
    for (std::size_t k = 1; k < notices.frames.size(); ++k) {
        inOrder = inOrder && notices.frames[k].timestampMs > notices.frames[k - 1].timestampMs;
    }
    const BusTestClient::FrameNotice last =
        notices.frames.empty() ? BusTestClient::FrameNotice{} : notices.frames.back();
    say("frames got=%zu in-order=%d device=%s format=%s bytes=%zu width=%d height=%d\n", notices.frames.size(),
        inOrder ? 1 : 0, quoted(last.deviceId).c_str(), quoted(last.format).c_str(), last.data.size(), last.width,
        last.height);
}

bool runCall(BusTestClient& client, const std::vector<std::string>& args, std::size_t& i, bool waitForReply = true)
{
    const ov::bus::MethodSignature* method = findMethod(args[i]);
    if (method == nullptr) {
        std::fprintf(stderr, "unknown method %s\n", args[i].c_str());
        return false;
    }
    sdbus::MethodCall call = client.newCall(method->name);
    // Stream starts: "s i i i i" and then, with options, decodeFrame first.
    const bool streamStart = method->name == ov::bus::methods::kStartStreaming ||
                             method->name == ov::bus::methods::kStartStreamingWithOptions;
    std::vector<int> numbers;
    std::vector<bool> flags;
    for (const std::string& type : splitSignature(method->in)) {
        if (++i >= args.size()) {
            std::fprintf(stderr, "%s: too few arguments\n", std::string(method->name).c_str());
            return false;
        }
        const std::string& arg = args[i];
        if (type == "s") {
            call << (arg == "@" ? openedDeviceId : arg);
        } else if (type == "i") {
            numbers.push_back(static_cast<std::int32_t>(std::stol(arg, nullptr, 0)));
            call << static_cast<std::int32_t>(numbers.back());
        } else if (type == "t") {
            call << static_cast<std::uint64_t>(std::stoull(arg, nullptr, 0));
        } else if (type == "b") {
            flags.push_back(arg == "true");
            call << (arg == "true");
        } else if (type == "ay") {
            call << fromHex(arg);
        }
    }
    if (streamStart) {
        requestedShape = {numbers.at(0), numbers.at(1), flags.empty() || flags.front()};
    }
    const std::string name(method->name);
    if (method->noReply) {
        client.sendNoReply(call);
        say("sent %s\n", name.c_str());
        return true;
    }
    if (!waitForReply) {
        client.sendAsync(call, [](BusTestClient::Reply&) {});
        say("sent %s\n", name.c_str());
        return true;
    }
    BusTestClient::Reply reply = client.send(call);
    if (reply.ok) {
        say("reply %s%s\n", name.c_str(), printValues(reply.message, method->out, method->name).c_str());
    } else {
        say("error %s %s %s\n", name.c_str(), reply.errorName.c_str(), quoted(reply.errorMessage).c_str());
    }
    return true;
}

// Runs the commands of `args` in order; false for a malformed script.
bool runScript(BusTestClient& client, const std::vector<std::string>& args)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& command = args[i];
        const auto number = [&](std::size_t k) { return i + k < args.size() ? std::stol(args[i + k]) : 0L; };
        if (command == "call" && i + 1 < args.size()) {
            ++i;
            if (!runCall(client, args, i)) {
                return false;
            }
        } else if (command == "send" && i + 1 < args.size()) {
            ++i;
            if (!runCall(client, args, i, false)) {
                return false;
            }
        } else if (command == "introspect") {
            sdbus::MethodCall call = client.newCallOn("org.freedesktop.DBus.Introspectable", "Introspect");
            BusTestClient::Reply reply = client.send(call);
            if (reply.ok) {
                say("introspected\n");
            } else {
                say("error Introspect %s %s\n", reply.errorName.c_str(), quoted(reply.errorMessage).c_str());
            }
        } else if (command == "ready") {
            say("ready %s\n", client.uniqueName().c_str());
        } else if (command == "frames" && i + 2 < args.size()) {
            // "+N": N more than received so far.
            const bool relative = args[i + 1].rfind('+', 0) == 0;
            const std::size_t wanted = static_cast<std::size_t>(number(1)) + (relative ? client.frameCount() : 0);
            client.waitFor([&](const BusTestClient::Notices& n) { return n.frames.size() >= wanted; },
                           std::chrono::milliseconds(number(2)));
            printFrames(client.notices());
            i += 2;
        } else if (command == "signals" && i + 1 < args.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(number(1)));
            const BusTestClient::Notices notices = client.notices();
            say("signals frames=%zu hotplug=%zu stills=%zu buttons=%zu\n", notices.frames.size(),
                notices.hotplugSerials.size(), notices.stills.size(), notices.buttons.size());
            i += 1;
        } else if (command == "hotplug" && i + 2 < args.size()) {
            // Waits up to MS ms for N DeviceHotplug notices in all, then
            // prints their serials.
            const std::size_t wanted = static_cast<std::size_t>(number(1));
            client.waitFor([&](const BusTestClient::Notices& n) { return n.hotplugSerials.size() >= wanted; },
                           std::chrono::milliseconds(number(2)));
            std::string serials;
            for (const std::string& serial : client.notices().hotplugSerials) {
                serials += " " + quoted(serial);
            }
            say("hotplug%s\n", serials.c_str());
            i += 2;
        } else if (command == "read") {
            channelReader.reset();
            channelReader = std::make_unique<ChannelReader>(streamChannel, streamShape);
            say("reading\n");
        } else if (command == "taken" && i + 2 < args.size()) {
            const std::size_t wanted = static_cast<std::size_t>(number(1));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(number(2));
            while (channelReader && channelReader->taken() < wanted && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            say("taken got=%zu pictures=%zu\n", channelReader ? channelReader->taken() : 0,
                channelReader ? channelReader->pictures() : 0);
            i += 2;
        } else if (command == "stills" && i + 2 < args.size()) {
            const std::size_t wanted = static_cast<std::size_t>(number(1));
            client.waitFor([&](const BusTestClient::Notices& n) { return n.stills.size() >= wanted; },
                           std::chrono::milliseconds(number(2)));
            std::string stills;
            for (const std::string& still : client.notices().stills) {
                stills += " " + quoted(still);
            }
            say("stills%s\n", stills.c_str());
            i += 2;
        } else if (command == "unread") {
            channelReader.reset();
            say("unread\n");
        } else if (command == "no-ack") {
            client.setAckEvery(0);
        } else if (command == "sleep" && i + 1 < args.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(number(1)));
            i += 1;
        } else if (command == "hold") {
            for (;;) {
                pause();
            }
        } else if (command == "stdin") {
            // One script per line of standard input, until it ends.
            for (std::string line; std::getline(std::cin, line);) {
                std::istringstream words(line);
                std::vector<std::string> lineArgs;
                for (std::string word; words >> word;) {
                    lineArgs.push_back(word == "''" ? std::string() : word);
                }
                if (!runScript(client, lineArgs)) {
                    say("malformed\n");
                }
            }
        } else {
            std::fprintf(stderr, "malformed script at '%s'\n", command.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    protocol = fdopen(dup(STDOUT_FILENO), "w");
    dup2(STDERR_FILENO, STDOUT_FILENO);
    BusTestClient client;
    const bool ran = runScript(client, std::vector<std::string>(argv + 1, argv + argc));
    channelReader.reset();
    return ran ? 0 : 2;
}
