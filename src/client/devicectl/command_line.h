#pragma once
// CommandLine: one subcommand's words after the subcommand's name, split into
// options (--name VALUE, --flag) and positional words, with the errors a user
// should see for a word that does not fit.

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace devicectl {

// A mistake in the command line: reported with the subcommand's usage, exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CommandLine {
public:
    // `valued`: options that take a value; `flags`: options that do not.
    // "--help" and "-h" are always known. Throws UsageError for an unknown
    // option or a missing value.
    CommandLine(const std::vector<std::string>& words, const std::set<std::string>& valued,
                const std::set<std::string>& flags);

    bool has(const std::string& option) const { return options_.count(option) != 0; }
    std::optional<std::string> value(const std::string& option) const;
    // The option's value as a number in [min, max]; `fallback` when absent.
    long number(const std::string& option, long fallback, long min, long max) const;
    double decimal(const std::string& option, double fallback, double min, double max) const;

    const std::vector<std::string>& positional() const { return positional_; }
    // Positional word `index`, or nothing.
    std::optional<std::string> word(std::size_t index) const;
    // Throws UsageError when more than `count` positional words were given.
    void allowAtMost(std::size_t count) const;

private:
    std::map<std::string, std::string> options_;
    std::vector<std::string> positional_;
};

// Parses a number (decimal, or hexadecimal with 0x) within [min, max];
// UsageError naming `what` otherwise.
long parseNumber(const std::string& text, long min, long max, const std::string& what);
// "640x480" -> (640, 480).
std::pair<int, int> parseSize(const std::string& text);
// Hexadecimal bytes: "0a0b", "0a:0b", "0a 0b" or "0x0a,0x0b".
std::vector<unsigned char> parseBytes(const std::string& text);
std::string hexBytes(const std::vector<unsigned char>& bytes, const char* separator = " ");

}  // namespace devicectl
