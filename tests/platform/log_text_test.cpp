// Client text as a log line shows it: whole up to 256 bytes, else its first
// 256 bytes (never half a character) and its length.

#include "platform/log_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ov::platform::logText;

const std::string kEllipsis = "\xE2\x80\xA6";  // U+2026

TEST(LogTextTest, LongTextIsCutAndItsLengthShown)
{
    const std::string a255(255, 'a');
    const std::string e = "\xC3\xA9";  // é, two bytes
    const std::string euro = "\xE2\x82\xAC";  // €, three bytes
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"short", "04fc:5a01:VCAM0001", "04fc:5a01:VCAM0001"},
        {"exactly the bound", std::string(256, 'x'), std::string(256, 'x')},
        {"one byte more", std::string(257, 'x'), std::string(256, 'x') + kEllipsis + "(257 bytes)"},
        {"megabytes", std::string(4 << 20, 'x'), std::string(256, 'x') + kEllipsis + "(4194304 bytes)"},
        {"a two-byte character across the bound", a255 + e + "zz", a255 + kEllipsis + "(259 bytes)"},
        {"a three-byte character ending at the bound", std::string(253, 'a') + euro + "z",
         std::string(253, 'a') + euro + kEllipsis + "(257 bytes)"},
        {"a three-byte character across the bound", a255 + euro + "z", a255 + kEllipsis + "(259 bytes)"},
        // Not UTF-8 at all: cut at the bound.
        {"continuation bytes only", std::string(300, '\x80'), std::string(256, '\x80') + kEllipsis + "(300 bytes)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(logText(c.text), c.shown) << c.what;
    }
}

}  // namespace
