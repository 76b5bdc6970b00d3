// bus_fuzz_client: a client that calls the daemon with random and boundary
// arguments, in random order, for a given time, over several connections of
// its own. bus_surface_fuzz starts it against a daemon with an emulated
// camera.
//
//   bus_fuzz_client SEED SECONDS CONNECTIONS SAVE-DIR DEVICE-SERIAL
//
// Every connection runs in a thread of its own with its own generator (SEED +
// its index), so a run is repeatable as far as the daemon's answers are.
// Half of the connections read what the daemon sends (replies of calls made
// without waiting, frame and other notices, never acknowledged unless the
// generator sends an acknowledgement); the others read only while they wait
// for a reply. Now and then a connection is dropped with calls in flight and
// a new one takes its place.
//
// What is sent, in phases of ten seconds: every call, then only the calls
// that work the camera, and so on:
//  - the 21 calls with the interface's signatures (those that never get a
//    reply sent as such, the others waiting or not), each argument from a table
//    of boundaries (0, -1, the extremes, the camera's real sizes, 65535 and
//    65536, ...) or random; strings from real device ids, empty, long (up to
//    1 MiB), JSON and path syntax, format directives, non-ASCII text, text
//    that is not UTF-8 (the bus library refuses to send it: counted as
//    "refused here"); byte arrays up to 1 MiB;
//  - now and then a known call with arguments of random types and number,
//    and a call of a method that does not exist.
//
// Output, at the end: one line per method,
//   "method NAME sent=N ok=N error=N refused_here=N slowest_ms=T"
// then the error names seen ("error NAME COUNT"), what the calls achieved
// ("achieved cameras_opened COUNT", "achieved StartStreaming_true COUNT",
// ...), then
//   "done CALLS SLOW" (SLOW: calls that took longer than 10 s).
// Exit status 0 unless a call outlived its 30 s timeout, i.e. the daemon
// hung a call.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "framework/bus_interface/bus_names.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace m = ov::bus::methods;

constexpr std::uint64_t kCallTimeoutUs = 30'000'000;
constexpr auto kSlow = std::chrono::seconds(10);
constexpr std::int32_t kVendorId = 0x04FC;
constexpr std::int32_t kProductId = 0x5A01;

// What a method got, over every connection.
struct MethodStats {
    long sent = 0;
    long ok = 0;
    long error = 0;
    long refusedHere = 0;
    double slowestMs = 0;
};

class Stats {
public:
    // A call the bus library refused to build.
    void refusedHere(std::string_view method)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++methods_[std::string(method)].refusedHere;
    }
    void sent(std::string_view method)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++methods_[std::string(method)].sent;
    }
    // Its answer (none for calls that want no reply; nothing is recorded
    // for a call whose connection was dropped before its reply came).
    void answered(std::string_view method, bool ok, const std::string& errorName, double ms)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        MethodStats& s = methods_[std::string(method)];
        (ok ? s.ok : s.error) += 1;
        s.slowestMs = std::max(s.slowestMs, ms);
        if (!ok) {
            ++errors_[errorName];
        }
        if (ms > std::chrono::duration<double, std::milli>(kSlow).count()) {
            ++slow_;
        }
    }
    // Something a call achieved ("cameras opened", "streams started").
    void achieved(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++achieved_[what];
    }
    void hung() { hung_ = true; }
    bool anyHung() const { return hung_; }

    void print() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        long calls = 0;
        for (const auto& [name, s] : methods_) {
            std::printf("method %s sent=%ld ok=%ld error=%ld refused_here=%ld slowest_ms=%.0f\n", name.c_str(), s.sent,
                        s.ok, s.error, s.refusedHere, s.slowestMs);
            calls += s.sent;
        }
        for (const auto& [name, count] : errors_) {
            std::printf("error %s %ld\n", name.c_str(), count);
        }
        for (const auto& [what, count] : achieved_) {
            std::printf("achieved %s %ld\n", what.c_str(), count);
        }
        std::printf("done %ld %ld\n", calls, slow_);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, MethodStats> methods_;
    std::map<std::string, long> errors_;
    std::map<std::string, long> achieved_;
    long slow_ = 0;
    std::atomic<bool> hung_{false};
};

// Random and boundary values of every type the interface uses.
class Values {
public:
    Values(std::uint64_t seed, std::string saveDir, std::string serial)
        : random_(seed), saveDir_(std::move(saveDir)), serial_(std::move(serial))
    {
    }

    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    template <typename T>
    const T& pick(const std::vector<T>& from)
    {
        return from[below(from.size())];
    }

    bool boolean() { return chance(0.5); }

    std::int32_t int32()
    {
        static const std::vector<std::int32_t> boundaries = {
            0,       1,           -1,          2,      7,       8,       15,        30,        60,
            120,     255,         256,         640,    480,     320,     240,       1280,      720,
            1920,    1080,        3840,        2160,   4096,    65535,   65536,     -65536,    INT_MAX,
            INT_MIN, INT_MAX - 1, INT_MIN + 1, 0x7FFF, -0x8000, 1 << 24, kVendorId, kProductId};
        if (chance(0.7)) {
            return pick(boundaries);
        }
        return static_cast<std::int32_t>(random_());
    }

    // A frame size: one the camera offers, or anything.
    std::pair<std::int32_t, std::int32_t> size()
    {
        static const std::vector<std::pair<std::int32_t, std::int32_t>> sizes = {
            {640, 480}, {1280, 720}, {1920, 1080}, {320, 240}, {0, 0}, {-640, 480}, {1, 1}, {INT_MAX, INT_MAX}};
        if (chance(0.4)) {
            return sizes.front();
        }
        if (chance(0.6)) {
            return pick(sizes);
        }
        return {int32(), int32()};
    }

    std::uint64_t uint64()
    {
        static const std::vector<std::uint64_t> boundaries = {0,
                                                              1,
                                                              2,
                                                              15,
                                                              16,
                                                              17,
                                                              64,
                                                              1000,
                                                              UINT32_MAX,
                                                              std::uint64_t{1} << 32,
                                                              std::uint64_t{1} << 63,
                                                              UINT64_MAX,
                                                              UINT64_MAX - 1};
        if (chance(0.7)) {
            return pick(boundaries);
        }
        return random_();
    }

    std::vector<std::uint8_t> bytes()
    {
        static const std::vector<std::size_t> lengths = {0, 1, 2, 4, 8, 26, 34, 48, 255, 256, 65535, 65536, 1 << 20};
        const std::size_t length = chance(0.8) ? pick(lengths) : below(4096);
        std::vector<std::uint8_t> b(length);
        for (auto& byte : b) {
            byte = static_cast<std::uint8_t>(random_());
        }
        return b;
    }

    std::string text(std::size_t maxLength)
    {
        std::string s(below(maxLength + 1), '\0');
        for (char& c : s) {
            c = static_cast<char>(0x20 + below(0x5F));
        }
        return s;
    }

    // A device id, a serial, a token, a device key or a transport.
    std::string string()
    {
        switch (below(14)) {
        case 0:
        case 1:
        case 2:
            return known_.empty() || chance(0.3) ? deviceId() : pick(known_);
        case 3:
            return {};
        case 4:
            return serial_;
        case 5:
            return std::string(pick(std::vector<std::size_t>{256, 4096, 65536, 1 << 20}), 'A' + below(26));
        case 6:
            return pick(std::vector<std::string>{"{", "}", "\"", "\\", "{\"deviceKey\":\"x\"}", "[]", "null", "\\u0000",
                                                 "\"}]{\"", "\x7f"});
        case 7:
            return pick(std::vector<std::string>{"%s%s%s%n", "%x%x%x", "{}{}{}", "{:>100000}", "%99999999d"});
        case 8:
            return pick(std::vector<std::string>{"../../../../etc/passwd", "/dev/shm/cap_sn_04fc_5a01_" + serial_, "/",
                                                 ".", "..", "a/b/c", "//", "usb", "USB", "uvc"});
        case 9:
            // Text that is not UTF-8: the bus library refuses to send it.
            return pick(std::vector<std::string>{"\xff\xfe", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf", "\x80"});
        case 10:
            return pick(std::vector<std::string>{"相机", "ü", "\U0001F4F7", "\u200b", "Ω≈ç√∫", "\u202e" + serial_});
        case 11:
            return "04fc:5a01:" + (chance(0.5) ? serial_ : text(16));
        case 12:
            return std::string("embedded\0nul", 12);
        default:
            return text(64);
        }
    }

    // A device id argument: mostly one that names the camera, so that calls
    // get past the session lookup.
    std::string deviceArg()
    {
        if (chance(0.6)) {
            return !known_.empty() && chance(0.7) ? pick(known_) : "04fc:5a01:" + serial_;
        }
        return string();
    }

    // A serial for OpenDevice: mostly the camera's own, sometimes the
    // wildcard (empty) or anything.
    std::string serialArg() { return chance(0.5) ? serial_ : string(); }

    // A lease token: mostly one the daemon gave this connection.
    std::string tokenArg() { return !tokens_.empty() && chance(0.6) ? pick(tokens_) : string(); }

    void rememberToken(const std::string& token)
    {
        if (!token.empty()) {
            tokens_.insert(tokens_.begin(), token);
            tokens_.resize(std::min<std::size_t>(tokens_.size(), 4));
        }
    }

    std::string deviceId()
    {
        return pick(std::vector<std::string>{"04fc:5a01:" + serial_, "04FC:5A01:" + serial_,
                                             "04fc:5a01:", "04fc:5a01:" + serial_ + ":", "0:0:" + serial_, serial_});
    }

    // A place for a still: mostly below the run's save directory, which this
    // account may write; sometimes somewhere it may not.
    std::string savePath()
    {
        switch (below(8)) {
        case 0:
        case 1:
        case 2:
            return saveDir_ + "/" + text(12);
        case 3:
            return saveDir_ + "/" + text(8) + "/" + text(8);
        case 4:
            return saveDir_ + "/../" + text(8);
        case 5:
            return pick(std::vector<std::string>{"", "/", "/root/still", "/etc/still", "/proc/self/still",
                                                 "relative/still", saveDir_, saveDir_ + "/"});
        case 6:
            return saveDir_ + "/" + std::string(pick(std::vector<std::size_t>{255, 256, 4096, 70000}), 'p');
        default:
            return string();
        }
    }

    void remember(const std::string& deviceId)
    {
        if (!deviceId.empty() && known_.size() < 16) {
            known_.push_back(deviceId);
        }
    }

    std::mt19937_64& generator() { return random_; }

private:
    std::mt19937_64 random_;
    std::string saveDir_;
    std::string serial_;
    std::vector<std::string> known_;
    std::vector<std::string> tokens_;
};

// Whether an error means the call got no answer in time (or the daemon left
// the bus without answering).
// A call that ran into its time-out, whatever its error says (or one answered
// only as the time-out ran out): the daemon hung it.
bool timedOut(const std::string& errorName, double ms)
{
    return errorName == "org.freedesktop.DBus.Error.NoReply" || errorName == "org.freedesktop.DBus.Error.Timeout" ||
           ms >= 0.98 * static_cast<double>(kCallTimeoutUs) / 1000.0;
}

// One connection of the client and the calls it makes.
class FuzzConnection {
public:
    FuzzConnection(Values& values, Stats& stats, bool reading) : values_(values), stats_(stats), reading_(reading)
    {
        connection_ = sdbus::createSystemBusConnection();
        proxy_ = sdbus::createProxy(*connection_, std::string(ov::bus::kBusName), std::string(ov::bus::kObjectPath));
        if (reading_) {
            connection_->enterEventLoopAsync();
        }
    }

    ~FuzzConnection()
    {
        proxy_.reset();
        if (reading_) {
            connection_->leaveEventLoop();
        }
    }

    FuzzConnection(const FuzzConnection&) = delete;
    FuzzConnection& operator=(const FuzzConnection&) = delete;

    // One call: a method of the interface with arguments of its signature
    // (mostly), of random types, or a method that does not exist. In a
    // camera phase only the calls that work the camera are made: restarting
    // the hot-plug monitor counts as camera arrivals, and a stream of those
    // keeps every open waiting out its hold-off.
    void callOnce(bool cameraPhase)
    {
        static const std::vector<std::string_view> camera = {m::kOpenDevice,
                                                             m::kStartStreaming,
                                                             m::kStartStreamingWithOptions,
                                                             m::kStopStreaming,
                                                             m::kSetDeviceControl,
                                                             m::kGetDeviceControl,
                                                             m::kSetHardDetect,
                                                             m::kRequestRawCapture,
                                                             m::kSetStillImageInStream,
                                                             m::kGetSupportedResolutions,
                                                             m::kCloseDevice,
                                                             m::kAckFrameNotices,
                                                             m::kReleaseDeviceLease};
        // Every method of the interface, new ones included.
        static const std::vector<std::string_view> all = [] {
            std::vector<std::string_view> names;
            for (const ov::bus::MethodSignature& signature : ov::bus::kMethods) {
                names.push_back(signature.name);
            }
            return names;
        }();
        if (values_.chance(0.01)) {
            sdbus::MethodCall call = newCall("NoSuchMethod" + std::to_string(values_.below(1000)));
            send("(unknown method)", "", call, false);
            return;
        }
        const std::string_view method = values_.pick(cameraPhase ? camera : all);
        sdbus::MethodCall call = newCall(std::string(method));
        if (values_.chance(0.05)) {
            if (!appendRandomTypes(call)) {
                stats_.refusedHere("(random types)");
                return;
            }
            send("(random types)", method, call, false);
            return;
        }
        if (!appendArguments(method, call)) {
            stats_.refusedHere(method);
            return;
        }
        send(method, method, call, true);
    }

private:
    sdbus::MethodCall newCall(const std::string& method)
    {
        return proxy_->createMethodCall(std::string(ov::bus::kServiceInterface), method);
    }

    // The method's own signature with generated values. False when the bus
    // library refused a value (text that is not UTF-8).
    bool appendArguments(std::string_view method, sdbus::MethodCall& call)
    {
        Values& v = values_;
        try {
            if (method == m::kAcquireDeviceLease) {
                // Mostly the key and transport an open of the camera takes,
                // so that the lease does not stay with a key no open matches.
                const bool camera = v.chance(0.6);
                call << (camera ? std::to_string(kVendorId) + ":" + std::to_string(kProductId) + ":" + v.serialArg()
                                : v.string())
                     << (camera ? std::string("xpc-libuvc") : v.string());
            } else if (method == m::kConfirmDeviceLease || method == m::kReleaseDeviceLease) {
                call << v.tokenArg();
            } else if (method == m::kGetSupportedResolutions || method == m::kCloseDevice ||
                       method == m::kStopStreaming || method == m::kRequestRawCapture) {
                call << v.deviceArg();
            } else if (method == m::kOpenDevice) {
                const bool real = v.chance(0.7);
                call << (real ? kVendorId : v.int32()) << (real ? kProductId : v.int32()) << v.serialArg();
            } else if (method == m::kStartStreaming || method == m::kStartStreamingWithOptions) {
                const auto [w, h] = v.size();
                // Mostly a stream the camera can give (decoded, 30 fps).
                call << v.deviceArg() << w << h << (v.chance(0.7) ? std::int32_t{30} : v.int32())
                     << (v.chance(0.5)   ? std::int32_t{7}
                         : v.chance(0.6) ? static_cast<std::int32_t>(v.below(9))
                                         : v.int32());
                if (method == m::kStartStreamingWithOptions) {
                    call << v.boolean() << v.boolean() << v.boolean();
                }
            } else if (method == m::kSetDeviceControl) {
                call << v.deviceArg() << v.int32() << v.int32() << v.bytes();
            } else if (method == m::kGetDeviceControl) {
                call << v.deviceArg() << v.int32() << v.int32() << v.int32() << v.int32();
            } else if (method == m::kSetHardDetect) {
                call << v.deviceArg() << v.boolean();
            } else if (method == m::kSetStillImageInStream) {
                const auto [w, h] = v.size();
                call << v.deviceArg() << w << h << v.savePath() << v.boolean();
            } else if (method == m::kAckFrameNotices) {
                call << v.uint64();
            } else {
                // Any other method (GetVersion and the others without
                // arguments, and methods this client has no rule for): values
                // of its signature, the first string mostly a device id.
                appendForSignature(signatureOf(method).in, call);
            }
        } catch (const sdbus::Error&) {
            return false;
        }
        return true;
    }

    void appendForSignature(std::string_view signature, sdbus::MethodCall& call)
    {
        Values& v = values_;
        bool firstString = true;
        for (std::size_t i = 0; i < signature.size(); ++i) {
            switch (signature[i]) {
            case 's':
                call << (firstString && v.chance(0.7) ? v.deviceArg() : v.string());
                firstString = false;
                break;
            case 'i':
                call << v.int32();
                break;
            case 'b':
                call << v.boolean();
                break;
            case 't':
                call << v.uint64();
                break;
            case 'a':  // "ay", the only array of the interface
                call << v.bytes();
                ++i;
                break;
            default:
                break;
            }
        }
    }

    // A method of the interface that never gets a reply.
    static bool isNoReply(std::string_view method)
    {
        for (const ov::bus::MethodSignature& signature : ov::bus::kMethods) {
            if (signature.name == method) {
                return signature.noReply;
            }
        }
        return false;
    }

    static const ov::bus::MethodSignature& signatureOf(std::string_view method)
    {
        for (const ov::bus::MethodSignature& signature : ov::bus::kMethods) {
            if (signature.name == method) {
                return signature;
            }
        }
        throw std::logic_error("not a method of the interface: " + std::string(method));
    }

    bool appendRandomTypes(sdbus::MethodCall& call)
    {
        Values& v = values_;
        try {
            for (std::size_t i = v.below(7); i > 0; --i) {
                switch (v.below(8)) {
                case 0:
                    call << v.int32();
                    break;
                case 1:
                    call << v.string();
                    break;
                case 2:
                    call << v.boolean();
                    break;
                case 3:
                    call << v.uint64();
                    break;
                case 4:
                    call << v.bytes();
                    break;
                case 5:
                    call << static_cast<double>(v.int32()) / 3.0;
                    break;
                case 6:
                    call << std::vector<std::string>{v.string(), v.string()};
                    break;
                default:
                    call << sdbus::Struct<std::int32_t, std::string>(v.int32(), v.string());
                    break;
                }
            }
        } catch (const sdbus::Error&) {
            return false;
        }
        return true;
    }

    // Sends the call of `method` (counted under `name`): waiting for its
    // reply, without waiting (on reading connections), or as a call that
    // wants no reply.
    void send(std::string_view name, std::string_view method, sdbus::MethodCall& call, bool readReply)
    {
        const double how = std::uniform_real_distribution<double>(0, 1)(values_.generator());
        if (how < 0.1 || isNoReply(method)) {
            call.dontExpectReply();
            proxy_->callMethod(call);
            stats_.sent(name);
            return;
        }
        if (reading_ && how < 0.3) {
            const auto start = Clock::now();
            Stats* stats = &stats_;
            const std::string counted(name);
            stats_.sent(name);
            proxy_->callMethod(
                call,
                [stats, counted, start](sdbus::MethodReply&, const sdbus::Error* error) {
                    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                    stats->answered(counted, error == nullptr, error != nullptr ? error->getName() : "", ms);
                    if (timedOut(error != nullptr ? error->getName() : std::string(), ms)) {
                        std::printf("hung %s (not waited for) after %.0f ms\n", counted.c_str(), ms);
                        stats->hung();
                    }
                },
                kCallTimeoutUs);
            return;
        }
        const auto start = Clock::now();
        stats_.sent(name);
        try {
            sdbus::MethodReply reply = proxy_->callMethod(call, kCallTimeoutUs);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            stats_.answered(name, true, {}, ms);
            if (timedOut({}, ms)) {
                std::printf("hung %.*s (answered at its time-out) after %.0f ms\n", static_cast<int>(name.size()),
                            name.data(), ms);
                stats_.hung();
            }
            if (readReply) {
                noteWhatItAchieved(method, reply);
            }
        } catch (const sdbus::Error& e) {
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            stats_.answered(name, false, e.getName(), ms);
            if (timedOut(e.getName(), ms)) {
                std::printf("hung %.*s after %.0f ms\n", static_cast<int>(name.size()), name.data(), ms);
                stats_.hung();
            }
        }
    }

    // Counts the replies that show a call reached the camera, and keeps the
    // device ids the daemon gave.
    void noteWhatItAchieved(std::string_view method, sdbus::MethodReply& reply)
    {
        if (method == m::kOpenDevice) {
            std::string deviceId;
            reply >> deviceId;
            values_.remember(deviceId);
            if (!deviceId.empty()) {
                stats_.achieved("cameras_opened");
            }
        } else if (method == m::kStartStreaming || method == m::kStartStreamingWithOptions ||
                   method == m::kSetDeviceControl || method == m::kGetDeviceControl || method == m::kSetHardDetect) {
            bool ok = false;
            reply >> ok;
            if (ok) {
                stats_.achieved(std::string(method) + "_true");
            }
        } else if (method == m::kAcquireDeviceLease) {
            std::string token;
            reply >> token;
            values_.rememberToken(token);
            if (!token.empty()) {
                stats_.achieved("leases_acquired");
            }
        }
    }

    Values& values_;
    Stats& stats_;
    bool reading_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

void runConnection(int index, std::uint64_t seed, Clock::time_point end, const std::string& saveDir,
                   const std::string& serial, Stats& stats)
{
    Values values(seed + static_cast<std::uint64_t>(index), saveDir, serial);
    const auto start = Clock::now();
    const bool reading = index % 2 == 0;
    auto connection = std::make_unique<FuzzConnection>(values, stats, reading);
    while (Clock::now() < end) {
        try {
            // Ten seconds of every call, ten of the camera's, and so on.
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
            connection->callOnce(elapsed / 10 % 2 == 1);
            if (values.chance(0.02)) {
                // Dropped with whatever it has in flight.
                connection = std::make_unique<FuzzConnection>(values, stats, reading);
            }
        } catch (const sdbus::Error& e) {
            // The connection itself failed (the bus dropped it, for example
            // after a message over its size limit): start a new one.
            std::printf("connection %d: %s: %s\n", index, e.getName().c_str(), e.getMessage().c_str());
            connection = std::make_unique<FuzzConnection>(values, stats, reading);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 6) {
        std::fprintf(stderr, "usage: bus_fuzz_client SEED SECONDS CONNECTIONS SAVE-DIR DEVICE-SERIAL\n");
        return 2;
    }
    const std::uint64_t seed = std::strtoull(argv[1], nullptr, 10);
    const int seconds = std::atoi(argv[2]);
    const int connections = std::max(1, std::atoi(argv[3]));
    const std::string saveDir = argv[4];
    const std::string serial = argv[5];

    Stats stats;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back(runConnection, i, seed, end, std::cref(saveDir), std::cref(serial), std::ref(stats));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    stats.print();
    return stats.anyHung() ? 1 : 0;
}
