/*
 * Cuts the help pages of subcommands() into pieces and streams them out as two texts, then answers
 * the questions one of those texts asks. Both writers rely on sectionOf(), which goes by layout
 * alone: a heading starts in the first column and its body is indented. The manual takes each
 * page's synopsis, description and exit status, while the completion script takes only option
 * names, fixed when it is written. Device ids and control names depend on what is attached, so the
 * script calls the program back and runComplete() prints them. Nothing is kept between calls.
 */
#include "generated_files.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "commands.h"
#include "ctrl_command.h"
#include "orvel/device_helper_client.h"

namespace devicectl {
namespace {

// The lines of a help page's section (NAME, SYNOPSIS, DESCRIPTION, ...),
// without the heading.
std::vector<std::string> sectionOf(const char* page, const std::string& heading)
{
    std::vector<std::string> lines;
    std::istringstream in(page);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // A blank line is no heading, so paragraphs stay in one section. The match below is exact,
        // and a page without the heading gives an empty list, which callers simply loop over.
        const bool isHeading = !line.empty() && line[0] != ' ';
        if (isHeading) {
            inside = line == heading;
            continue;
        }
        if (inside) {
            lines.push_back(line);
        }
    }
    // Blank lines before the next heading belong to the page's layout; the callers write their own
    // separators.
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

// The options a subcommand's synopsis names.
std::set<std::string> optionsOf(const Subcommand& s)
{
    // A set, so an option named in several synopsis lines appears once, and the sorted order keeps
    // the generated script the same from build to build.
    std::set<std::string> options;
    // Matching stops at the first character that is neither a lower-case letter nor a hyphen, so
    // "[--name=VALUE]" gives "--name".
    const std::regex option("--[a-z][a-z-]*");
    for (const std::string& line : sectionOf(s.help, "SYNOPSIS")) {
        for (auto it = std::sregex_iterator(line.begin(), line.end(), option); it != std::sregex_iterator(); ++it) {
            options.insert(it->str());
        }
    }
    // Added by hand, so it is offered even when the synopsis does not name it.
    options.insert("--help");
    return options;
}

// One line of a help page's section for txt2man: lines indented deeper
// than the page's four spaces (examples) become a literal block, which
// txt2man wants indented by a tab and set apart by blank lines; a line
// starting with '.' is escaped, or troff would take it for a request.
void writeManualLine(std::ostream& out, const std::string& line, bool& literal)
{
    // Five leading spaces or more make a line literal. A blank line has none, so it ends an open
    // block.
    const bool deeper = line.rfind("     ", 0) == 0;
    // The caller keeps the flag from line to line; the blank line is written only where it
    // changes, on entering a block and on leaving it.
    if (deeper != literal) {
        out << "\n";
        literal = deeper;
    }
    if (deeper) {
        // Only the page's four spaces go: a line indented by six becomes a tab, two spaces and the
        // text, so relative indentation inside an example survives.
        out << "\t" << line.substr(4) << "\n";
        return;
    }
    // Four spaces become two, the indentation of the fixed text in writeManualText(). Lines of two
    // characters or fewer, blank ones included, pass unchanged, which also keeps substr() within
    // range.
    std::string text = line.size() > 2 ? line.substr(2) : line;
    const std::size_t first = text.find_first_not_of(' ');
    // An apostrophe at the start of a line also marks a troff request. The inserted \& prints
    // nothing but stops the character from being first.
    if (first != std::string::npos && (text[first] == '.' || text[first] == '\'')) {
        text.insert(first, "\\&");
    }
    out << text << "\n";
}

}  // namespace

// The fixed parts frame one section for each subcommand, in the order of subcommands(). The
// summary gets its full stop here, so the table's summaries should not end in one.
void writeManualText(std::ostream& out, const std::string& version)
{
    out << "NAME\n"
           "  orvel-devicectl - use the cameras of the device helper from the command line\n"
           "SYNOPSIS\n"
           "  orvel-devicectl [--json] SUBCOMMAND [ARGS...]\n"
           "  orvel-devicectl SUBCOMMAND --help\n"
           "  orvel-devicectl --version\n"
           "DESCRIPTION\n"
           "  orvel-devicectl talks to the device helper daemon, com.orvel.device-helper,\n"
           "  on the system bus: it lists the attached cameras, streams and records them,\n"
           "  saves snapshots and stills, reads and writes their controls and reports\n"
           "  their button and their coming and going. DEVICE is a device id from\n"
           "  list; it may be left out when exactly one camera is attached.\n"
           "\n"
           "  Output is for people by default; --json makes it JSON for scripts, one\n"
           "  document (or one object a line for the commands that report events).\n"
           "  --version prints this program's version, "
        << version
        << ", and the daemon's when\n"
           "  it answers.\n"
           "\n"
           "  The daemon admits installed programs only: this one must be installed\n"
           "  owned by root, in directories only root may write.\n"
           "\n"
           "  Each subcommand has a section of its own below.\n";
    for (const Subcommand& s : subcommands()) {
        // A section of its own (txt2man makes no subsections), with the
        // summary, the synopsis as a literal block, then the description's
        // paragraphs.
        std::string heading = s.name;
        // Upper case makes the name look like the other section headings. The unsigned char
        // parameter matters because toupper() is undefined for negative values.
        std::transform(heading.begin(), heading.end(), heading.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        out << heading << "\n  orvel-devicectl " << s.name << ": " << s.summary << ".\n\n";
        for (const std::string& line : sectionOf(s.help, "SYNOPSIS")) {
            // The length is capped because substr() throws when the start lies past the end, as it
            // would for a blank line.
            out << "\t" << line.substr(std::min<std::size_t>(line.size(), 4)) << "\n";
        }
        out << "\n";
        for (const char* heading : {"DESCRIPTION", "EXIT STATUS"}) {
            // Starts afresh for each section, so a block left open in one cannot change how the
            // next begins.
            bool literal = false;
            if (std::string(heading) == "EXIT STATUS") {
                out << "Exit status:\n";
            }
            for (const std::string& line : sectionOf(s.help, heading)) {
                writeManualLine(out, line, literal);
            }
            // A block that runs to the section's end has no following line to close it, so its
            // closing blank line is written here.
            if (literal) {
                out << "\n";
            }
            out << "\n";
        }
    }
    out << "EXIT STATUS\n"
           "  0 on success; 1 when the daemon or the camera refused or failed, or\n"
           "  the daemon cannot be reached; 2 for a usage error.\n"
           "ENVIRONMENT\n"
           "  DBUS_SYSTEM_BUS_ADDRESS   the bus to reach the daemon on, when it is not\n"
           "                            the system bus (scripts/run-daemon prints it)\n"
           "SEE ALSO\n"
           "  com.orvel.device-helper(8)\n";
}

// The script is written in pieces around two loops over subcommands(). Names and options land
// inside single-quoted shell words separated by spaces, so neither may contain a quote or a space.
void writeBashCompletion(std::ostream& out)
{
    out << "# bash completion of orvel-devicectl: subcommands and their options, the\n"
           "# attached cameras' device ids and a camera's control names (asked for\n"
           "# from the daemon through orvel-devicectl itself). Generated by the build.\n"
           "_orvel_devicectl()\n"
           "{\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} sub='' device='' i w\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        w=${COMP_WORDS[i]}\n"
           "        case $w in\n"
           "        -*) ;;\n"
           "        *) if [[ -z $sub ]]; then sub=$w; elif [[ $w == *:* && $w != *=* ]]; then device=$w; fi ;;\n"
           "        esac\n"
           "    done\n"
           "    local cmd=${COMP_WORDS[0]}\n"
           "    if [[ -z $sub ]]; then\n"
           "        COMPREPLY=($(compgen -W '--json --version --help";
    for (const Subcommand& s : subcommands()) {
        out << " " << s.name;
    }
    out << "' -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    if [[ $cur == -* ]]; then\n"
           "        local options=''\n"
           "        case $sub in\n";
    // One case arm for each subcommand. --json is not needed in them, since the script adds it to
    // whichever list was chosen.
    for (const Subcommand& s : subcommands()) {
        out << "        " << s.name << ") options='";
        bool first = true;
        for (const std::string& o : optionsOf(s)) {
            out << (first ? "" : " ") << o;
            first = false;
        }
        out << "' ;;\n";
    }
    // From here the script asks for words while the user types, with errors discarded so that they
    // do not disturb the prompt. $device stands unquoted on purpose: when empty it vanishes, and
    // runComplete() sees no device word. For ctrl, once a device is typed the ids are dropped and
    // only control names are offered; for set they end in '=' with no space after, ready for the
    // value.
    out << "        esac\n"
           "        COMPREPLY=($(compgen -W \"$options --json\" -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    local words=$(\"$cmd\" __complete devices 2>/dev/null)\n"
           "    if [[ $sub == ctrl ]]; then\n"
           "        local action=''\n"
           "        for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "            case ${COMP_WORDS[i]} in list | get | set) action=${COMP_WORDS[i]} ;; esac\n"
           "        done\n"
           "        if [[ -z $action ]]; then\n"
           "            COMPREPLY=($(compgen -W 'list get set' -- \"$cur\"))\n"
           "            return\n"
           "        fi\n"
           "        if [[ $action != list ]]; then\n"
           "            local names=$(\"$cmd\" __complete controls $device 2>/dev/null)\n"
           "            if [[ $action == set ]]; then\n"
           "                compopt -o nospace 2>/dev/null\n"
           "                names=$(printf '%s= ' $names)\n"
           "            fi\n"
           "            [[ -n $device ]] && words=''\n"
           "            words=\"$words $names\"\n"
           "        fi\n"
           "    fi\n"
           "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
           "}\n"
           "complete -F _orvel_devicectl orvel-devicectl\n";
}

// Finding nothing still counts as success; only an unknown or missing question returns 2.
int runComplete(const std::vector<std::string>& words)
{
    const std::string what = words.empty() ? "" : words[0];
    if (what == "controls") {
        // Without a second word the choice of camera is left to controlNamesFor().
        const std::optional<std::string> device =
            words.size() > 1 ? std::optional<std::string>(words[1]) : std::nullopt;
        for (const std::string& name : controlNamesFor(device)) {
            std::cout << name << "\n";
        }
        return 0;
    }
    if (what == "devices") {
        // The client is made inside the try, so a failure to connect and a failed listing both end
        // quietly with no words.
        try {
            orvel::DeviceHelperClient client;
            for (const orvel::DeviceInfo& d : client.enumerateDevices()) {
                std::cout << d.deviceId() << "\n";
            }
        } catch (const std::exception&) {
            // Nothing to offer.
        }
        return 0;
    }
    return 2;
}

}  // namespace devicectl
