/*
 * Splits a subcommand's words into options and positional words, and turns their text into checked
 * numbers, sizes and bytes. The constructor sorts the words once; the accessors only read what it
 * stored, so they can be called in any order. number() and parseSize() rest on parseNumber(),
 * which holds the range check for whole numbers. Input that does not fit ends in a UsageError
 * whose text names the option or repeats the text.
 */
#include "command_line.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace devicectl {

CommandLine::CommandLine(const std::vector<std::string>& words, const std::set<std::string>& valued,
                         const std::set<std::string>& flags)
{
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "-h") {
            options_["--help"] = {};
            continue;
        }
        // A lone "-", a bare "--" and words with a single dash stay positional; "--" does not end
        // the options.
        if (w.size() < 3 || w.rfind("--", 0) != 0) {
            positional_.push_back(w);
            continue;
        }
        std::string name = w;
        std::optional<std::string> inlineValue;
        // "--size=640x480" splits at the first '=' into "--size" and "640x480". "--dir=" stores an
        // empty value, which callers can tell from an absent option.
        if (const std::size_t eq = w.find('='); eq != std::string::npos) {
            name = w.substr(0, eq);
            inlineValue = w.substr(eq + 1);
        }
        if (name == "--help" || flags.count(name) != 0) {
            if (inlineValue) {
                throw UsageError(name + " takes no value");
            }
            options_[name] = {};
        } else if (valued.count(name) != 0) {
            if (inlineValue) {
                options_[name] = *inlineValue;
            } else if (i + 1 < words.size()) {
                // The next word is taken as it stands, even if it begins with a dash, and ++i
                // keeps the loop from sorting it again. A repeated option keeps its last value.
                options_[name] = words[++i];
            } else {
                throw UsageError(name + " needs a value");
            }
        } else {
            throw UsageError("unknown option " + name);
        }
    }
}

std::optional<std::string> CommandLine::value(const std::string& option) const
{
    const auto it = options_.find(option);
    if (it == options_.end()) {
        return std::nullopt;
    }
    return it->second;
}

long CommandLine::number(const std::string& option, long fallback, long min, long max) const
{
    const std::optional<std::string> v = value(option);
    return v ? parseNumber(*v, min, max, option) : fallback;
}

double CommandLine::decimal(const std::string& option, double fallback, double min, double max) const
{
    const std::optional<std::string> v = value(option);
    if (!v) {
        return fallback;
    }
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(v->c_str(), &end);
    // strtod stops at the first character it cannot use, so "1.5s" fails on *end. Empty text
    // leaves end on the terminator and needs its own test. The negated range test also rejects
    // NaN, for which both comparisons are false.
    if (v->empty() || end == nullptr || *end != '\0' || errno != 0 || !(d >= min && d <= max)) {
        throw UsageError(option + " wants a number from " + std::to_string(min) + " to " + std::to_string(max) +
                         " (got '" + *v + "')");
    }
    return d;
}

std::optional<std::string> CommandLine::word(std::size_t index) const
{
    if (index >= positional_.size()) {
        return std::nullopt;
    }
    return positional_[index];
}

void CommandLine::allowAtMost(std::size_t count) const
{
    if (positional_.size() > count) {
        throw UsageError("unexpected argument '" + positional_[count] + "'");
    }
}

long parseNumber(const std::string& text, long min, long max, const std::string& what)
{
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x81" gives 129 and "010" gives 8. errno is cleared
    // first because strtol sets it on overflow but does not reset it on success.
    const long n = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || n < min || n > max) {
        throw UsageError(what + " wants a number from " + std::to_string(min) + " to " + std::to_string(max) +
                         " (got '" + text + "')");
    }
    return n;
}

std::pair<int, int> parseSize(const std::string& text)
{
    const std::size_t x = text.find_first_of("xX");
    if (x == std::string::npos) {
        throw UsageError("a size is WIDTHxHEIGHT, e.g. 1280x720 (got '" + text + "')");
    }
    return {static_cast<int>(parseNumber(text.substr(0, x), 1, 16384, "the width")),
            static_cast<int>(parseNumber(text.substr(x + 1), 1, 16384, "the height"))};
}

std::vector<unsigned char> parseBytes(const std::string& text)
{
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == ':' || c == ',' || c == '-') {
            if (digits.size() % 2 != 0) {
                // "a:b" means 0a 0b: pad the lone digit.
                digits.insert(digits.size() - 1, "0");
            }
            continue;
        }
        // A "0x" prefix is dropped only where no hexadecimal digit precedes it: "0x0a,0x0b" leaves
        // the digits 0a0b, while the x in "000x" reaches the check below and is rejected.
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            (i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1])))) {
            ++i;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw UsageError("a value is hexadecimal bytes such as 0a0b or 0a:0b (got '" + text + "')");
        }
        digits.push_back(c);
    }
    if (digits.empty() || digits.size() % 2 != 0) {
        throw UsageError("a value is whole hexadecimal bytes such as 0a0b or 0a:0b (got '" + text + "')");
    }
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

std::string hexBytes(const std::vector<unsigned char>& bytes, const char* separator)
{
    std::string out;
    char hex[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        if (i != 0) {
            out += separator;
        }
        out += hex;
    }
    return out;
}

}  // namespace devicectl
