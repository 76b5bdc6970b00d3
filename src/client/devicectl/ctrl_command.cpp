/*
 * Lists, reads and writes a camera's controls by name, and hands requests given as unit and
 * selector numbers to runRawControl. runCtrl sorts the words, opens the camera and fetches the
 * daemon's control text once. parseCameraControls turns that text into a vector, in which get and
 * set look up their names. findControl returns references into that vector and the pending writes
 * hold pointers into it, so it must stay alive and unchanged until the command ends. Failures
 * leave as exceptions; a normal return is 0 or the status of printHelp or runRawControl.
 */
#include "ctrl_command.h"

#include <cstdio>
#include <exception>
#include <iostream>

#include <nlohmann/json.hpp>

#include "camera_controls.h"
#include "command_line.h"
#include "opened_camera.h"
#include "orvel/device_helper_client.h"

namespace devicectl {
namespace {

using nlohmann::json;

// A device id or lease key ("04fc:5a01:SERIAL", "1276:23041:SERIAL"); no
// control name or setting has a ':' without a '='.
bool isDeviceWord(const std::string& word)
{
    return word.find(':') != std::string::npos && word.find('=') == std::string::npos;
}

// The JSON shape follows the number of fields: no value gives null, a single field a bare number
// such as 10, several fields an array such as [3600,-3600].
json valueJson(const std::optional<CameraControl::Value>& value)
{
    if (!value) {
        return nullptr;
    }
    if (value->size() == 1) {
        return value->front();
    }
    return *value;
}

// The result refers to an element of `controls`, so it is valid only as long as that vector. With
// duplicate names the first one wins.
const CameraControl& findControl(const std::vector<CameraControl>& controls, const std::string& name,
                                 const std::string& deviceId)
{
    std::string names;
    for (const CameraControl& c : controls) {
        if (c.name == name) {
            return c;
        }
        // Collected along the way for the error message, which is reached only after every control
        // has been passed.
        names += (names.empty() ? "" : ", ") + c.name;
    }
    throw orvel::DeviceHelperError(
        orvel::ErrorCode::kInvalidArgument,
        deviceId + " has no control named '" + name + "'" +
            (names.empty() ? std::string(" (it announces none)") : " (it has: " + names + ")") +
            "; see orvel-devicectl ctrl list");
}

// Comma-joined, e.g. "read-only,auto,boolean"; empty for a writable integer control that has info
// and no automatic updates.
std::string flagsOf(const CameraControl& c)
{
    std::string flags;
    const auto add = [&flags](const char* flag) { flags += (flags.empty() ? "" : ",") + std::string(flag); };
    if (c.readOnly) {
        add("read-only");
    }
    if (c.autoUpdate) {
        add("auto");
    }
    if (c.type != "integer") {
        add(c.type.c_str());
    }
    if (!c.info) {
        add("no-info");
    }
    return flags;
}

int listControls(const Context& ctx, const std::string& deviceId, const std::string& text)
{
    if (ctx.json) {
        // Goes around parseCameraControls so that fields CameraControl doesn't hold still reach
        // the output. Parsing and dumping puts the document on one line, and malformed text throws
        // here before anything is printed.
        std::cout << json::parse(text).dump() << std::endl;
        return 0;
    }
    const std::vector<CameraControl> controls = parseCameraControls(text);
    if (controls.empty()) {
        std::cout << deviceId << " announces no standard control\n";
        return 0;
    }
    // The widths here must match those of the row format below. They are minimums: a longer value
    // is not cut but shifts the rest of its row.
    std::printf("%-32s %-9s %-9s %-9s %-6s %-9s %s\n", "NAME", "VALUE", "MIN", "MAX", "STEP", "DEFAULT", "FLAGS");
    for (const CameraControl& c : controls) {
        std::printf("%-32s %-9s %-9s %-9s %-6s %-9s %s\n", c.name.c_str(), valueText(c.current).c_str(),
                    valueText(c.min).c_str(), valueText(c.max).c_str(), valueText(c.step).c_str(),
                    valueText(c.def).c_str(), flagsOf(c).c_str());
    }
    std::fflush(stdout);
    return 0;
}

// Answers from the list already fetched, without asking the camera again per name. An unknown name
// throws at its turn: in plain mode the lines before it are already out, in JSON mode nothing is.
int getControls(const Context& ctx, const std::string& deviceId, const std::vector<CameraControl>& controls,
                const std::vector<std::string>& names)
{
    json values = json::array();
    for (const std::string& name : names) {
        const CameraControl& c = findControl(controls, name, deviceId);
        if (ctx.json) {
            values.push_back({{"name", c.name}, {"value", valueJson(c.current)}});
        } else {
            std::cout << c.name << "=" << valueText(c.current) << "\n";
        }
    }
    if (ctx.json) {
        std::cout << json{{"device", deviceId}, {"controls", values}}.dump() << std::endl;
    }
    return 0;
}

int setControls(const Context& ctx, orvel::DeviceHelperClient& client, const std::string& deviceId,
                const std::vector<CameraControl>& controls, const std::vector<std::string>& settings)
{
    // Every value is checked before the first is written.
    std::vector<std::pair<const CameraControl*, CameraControl::Value>> writes;
    for (const std::string& setting : settings) {
        // The first '=' splits the setting, so any later one stays in the value. A position of 0
        // means an empty name.
        const std::size_t eq = setting.find('=');
        if (eq == std::string::npos || eq == 0) {
            throw UsageError("a setting is NAME=VALUE, e.g. brightness=10 (got '" + setting + "')");
        }
        const CameraControl& c = findControl(controls, setting.substr(0, eq), deviceId);
        CameraControl::Value value = parseValue(c, setting.substr(eq + 1));
        checkValue(c, value);
        // Pointing into `controls` is sound because the vector is const here and outlives
        // `writes`.
        writes.emplace_back(&c, std::move(value));
    }
    json done = json::array();
    // Writes go out in the order of the command line. If one throws, the earlier ones have already
    // been sent and are not undone, and the JSON document is not printed.
    for (const auto& [c, value] : writes) {
        client.setControl(deviceId, c->unit, c->selector, encodeValue(*c, value));
        if (ctx.json) {
            done.push_back({{"name", c->name}, {"value", valueJson(value)}});
        } else {
            std::cout << "set " << c->name << "=" << valueText(value) << "\n";
        }
    }
    if (ctx.json) {
        std::cout << json{{"device", deviceId}, {"set", done}}.dump() << std::endl;
    }
    return 0;
}

}  // namespace

const char* const kCtrlHelp = R"(NAME
    orvel-devicectl ctrl - read and write a camera's controls

SYNOPSIS
    orvel-devicectl [--json] ctrl list [DEVICE]
    orvel-devicectl [--json] ctrl get [DEVICE] NAME...
    orvel-devicectl [--json] ctrl set [DEVICE] NAME=VALUE...
    orvel-devicectl [--json] ctrl get [DEVICE] UNIT SEL [--len N] [--req CODE]
    orvel-devicectl [--json] ctrl set [DEVICE] UNIT SEL BYTES

DESCRIPTION
    list shows the standard controls the camera announces (brightness,
    contrast, exposure_time_absolute, white_balance_temperature, focus_auto,
    zoom_absolute, privacy, ...) with the current value and the minimum,
    maximum, step and default the camera reports, and their flags: read-only,
    auto (set by an automatic mode or by the camera itself), and the kind of
    value when it is not a plain number (boolean, menu, bitmap). With --json:
    the daemon's list as it came.

    get prints NAME=VALUE for each control named. set writes each VALUE: a
    number (decimal or 0x..), numbers separated by commas for a control of
    several fields (pan_tilt_absolute=3600,-3600), on or off for a boolean.
    Every value is checked against the camera's own limits before the first
    one is written; a read-only control, a value outside the camera's range
    or off its step is refused with what the camera takes.

    The raw form reaches any control, the camera maker's own among them. UNIT
    and SEL are the unit id and the control selector (0-255, decimal or
    0x..). get sends the GET request CODE (default 0x81 GET_CUR; 0x82 MIN,
    0x83 MAX, 0x84 RES, 0x85 LEN, 0x86 INFO, 0x87 DEF) for N bytes (default:
    the control's length from GET_LEN) and prints the bytes in hexadecimal.
    set writes BYTES (hexadecimal: 0a0b, 0a:0b or 0x0a,0x0b) with SET_CUR;
    a value whose length differs from the control's GET_LEN is refused before
    it is sent.

EXIT STATUS
    0 when every control was read or written; 1 when the camera or the daemon
    refused, or a value was refused before it was sent; 2 for a usage error.
)";

int runCtrl(const Context& ctx, const std::vector<std::string>& words)
{
    const CommandLine line(words, {"--len", "--req"}, {});
    if (line.has("--help")) {
        return printHelp("ctrl");
    }
    const std::optional<std::string> action = line.word(0);
    if (!action || (*action != "list" && *action != "get" && *action != "set")) {
        throw UsageError("ctrl takes list, get or set");
    }
    // The check above guarantees an action word, so skipping one element stays in range. It is a
    // copy because the device word is removed from it below.
    std::vector<std::string> rest(line.positional().begin() + 1, line.positional().end());
    std::optional<std::string> device;
    // Only the first word is tested, so BYTES written as 0a:0b after UNIT and SEL are not taken
    // for a device.
    if (!rest.empty() && isDeviceWord(rest.front())) {
        device = rest.front();
        rest.erase(rest.begin());
    }
    // A leading digit marks a UNIT, as in "4" or "0x04". The cast is needed because std::isdigit
    // is undefined for negative char values. The raw form gets the original `words`, with device
    // and options still in them.
    if (*action == "get" && !rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()[0])) != 0) {
        return runRawControl(ctx, words);
    }
    // Any first word without '=' selects the raw form, even a control name. The missing '=' check
    // in setControls therefore matters for later words, as in "brightness=10 contrast".
    if (*action == "set" && !rest.empty() && rest.front().find('=') == std::string::npos) {
        return runRawControl(ctx, words);
    }
    if (line.has("--len") || line.has("--req")) {
        throw UsageError("--len and --req belong to the raw form: ctrl get UNIT SEL");
    }
    if (*action == "list") {
        // Two words are the action and a device. "ctrl list foo" passes this count, but foo has no
        // ':' and so remains in `rest`, where the next check refuses it.
        line.allowAtMost(2);
        if (!rest.empty()) {
            throw UsageError("unexpected argument '" + rest.front() + "'");
        }
    } else if (rest.empty()) {
        throw UsageError(*action == "get" ? "ctrl get needs control NAMEs (see ctrl list), or UNIT SEL"
                                          : "ctrl set needs NAME=VALUE settings (see ctrl list), or UNIT SEL BYTES");
    }

    orvel::DeviceHelperClient client;
    // Declared after `client`, so it is destroyed first, while the client it was given still
    // exists. Use camera.id() from here on, since `device` may be empty.
    OpenedCamera camera(client, device);
    const std::string text = client.getDeviceControls(camera.id());
    if (*action == "list") {
        return listControls(ctx, camera.id(), text);
    }
    const std::vector<CameraControl> controls = parseCameraControls(text);
    if (*action == "get") {
        return getControls(ctx, camera.id(), controls, rest);
    }
    return setControls(ctx, client, camera.id(), controls, rest);
}

// Any std::exception, from a failed connection to an unreadable list, yields an empty result, so a
// caller can't tell failure from a camera without controls.
std::vector<std::string> controlNamesFor(const std::optional<std::string>& device)
{
    std::vector<std::string> names;
    try {
        orvel::DeviceHelperClient client;
        OpenedCamera camera(client, device);
        for (const CameraControl& c : parseCameraControls(client.getDeviceControls(camera.id()))) {
            names.push_back(c.name);
        }
    } catch (const std::exception&) {
        // No camera to ask: nothing to offer.
    }
    return names;
}

}  // namespace devicectl
