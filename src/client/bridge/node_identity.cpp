/*
 * Derives a camera node's names from strings the camera supplies. The name maps the device id byte
 * by byte and gains a hash tag when that mapping could be ambiguous. The descriptive texts instead
 * pass through control removal, a byte limit and trimming, and fall back to the device id when
 * nothing is left.
 */
#include "node_identity.h"

#include <cstdint>
#include <cstdio>

namespace bridge {
namespace {

bool isNameByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool isControl(unsigned char c)
{
    // Bytes from 0x80 up do not count as controls, so UTF-8 sequences pass through whole.
    return c < 0x20 || c == 0x7F;
}

std::string withoutControls(const std::string& text, char replacement)
{
    std::string out = text;
    for (char& c : out) {
        if (isControl(static_cast<unsigned char>(c))) {
            c = replacement;
        }
    }
    return out;
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string bounded(std::string text, std::size_t limit)
{
    if (text.size() <= limit) {
        return text;
    }
    // text[end] is the first byte cut off. While it is a continuation byte the cut moves back to
    // the character's lead byte: with limit 128 and a three-byte character at 126 to 128, end
    // becomes 126.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text;
}

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// FNV-1a, 32 bits: a short, stable tag of the whole id.
std::uint32_t hashOf(const std::string& text)
{
    std::uint32_t hash = 2166136261u;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return hash;
}

}  // namespace

NodeIdentity nodeIdentityFor(const orvel::DeviceInfo& camera)
{
    const std::string deviceId = camera.deviceId();
    NodeIdentity identity;
    identity.name = "orvel-camera.";
    // The two ':' between vendor, product and serial are the id's own; any
    // other replaced byte could make two ids read alike.
    bool replaced = false;
    int separators = 0;
    for (const char c : deviceId) {
        const bool keep = isNameByte(static_cast<unsigned char>(c));
        identity.name += keep ? c : '_';
        if (!keep) {
            // Only the first two ':' are exempt. "04fc:5a01:A:1" and "04fc:5a01:A_1" both map to
            // "04fc_5a01_A_1"; the third ':' gives the former a tag.
            const bool separator = c == ':' && separators < 2;
            separators += separator ? 1 : 0;
            replaced = replaced || !separator;
        }
    }
    if (replaced) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "-%08x", static_cast<unsigned>(hashOf(deviceId)));
        identity.name += tag;
    }
    identity.deviceId = withoutControls(deviceId, '_');
    // Trimming comes last because replaced controls and the cut can both leave blanks at the ends.
    const std::string product = trimmed(bounded(withoutControls(camera.product, ' '), kMaxDescriptionBytes));
    identity.description =
        product.empty() ? bounded("ORVEL camera " + identity.deviceId, kMaxDescriptionBytes) : product;
    identity.nick = identity.description;
    return identity;
}

}  // namespace bridge
