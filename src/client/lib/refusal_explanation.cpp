/*
 * Turns the daemon's short refusal text into a message that names what is wrong with this program
 * and how to put it right. The work has two halves: inspectThisProcess() collects facts from
 * /proc/self, the directories above the executable and its identity note, and explainRefusal()
 * matches the daemon's text and hands those facts to the builder for that kind of refusal. The
 * builders look at nothing but their arguments, so the facts must be gathered first. A fact that
 * could not be learned does not stop the message; it leads to a more general wording.
 */
#include "refusal_explanation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "platform/code_identity.h"
#include "platform/unique_fd.h"

namespace orvel {
namespace {

using ov::platform::CodeIdentity;
using ov::platform::UniqueFd;

// The daemon's reason texts; the refusal of a failed check of the
// executable begins with kInvalidPrefix and goes on with its values.
constexpr std::string_view kCannotResolve = "cannot resolve client code signature";
constexpr std::string_view kInvalidPrefix = "client code signature is invalid (";
constexpr std::string_view kIdentifierRefused = "client signing identifier is not allowed";
constexpr std::string_view kTeamMismatch = "client and helper Team IDs do not match";

// The identifiers the daemon admits: the release ones always, the
// development ones only when the daemon was built without a team.
constexpr std::string_view kReleaseIdentifiers[] = {"com.orvel.kit-demo", "com.orvel.orvelphotodesk",
                                                    "com.orvel.photodesk"};
// The two lists are compared with the note's identifier, while the two strings after them spell
// the same names for the message, so a change to one must be made in the other.
constexpr std::string_view kDevelopmentIdentifiers[] = {"kit_demo_app", "ORVELPhotoDesk", "PhotoDesk"};
constexpr const char* kReleaseList = "com.orvel.kit-demo, com.orvel.orvelphotodesk or com.orvel.photodesk";
constexpr const char* kDevelopmentList = "kit_demo_app, ORVELPhotoDesk or PhotoDesk";

constexpr const char* kInstallHint = "install it where only root may write (the file and every directory above it "
                                     "owned by root and writable by nobody else), e.g. with cmake --install";
constexpr const char* kNoteHint = "orvel_embed_client_identity (share/orvel/cmake/OrvelClientIdentity.cmake)";

// The kernel appends this to the target of /proc/self/exe once the running file has been unlinked.
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::string_view kLoaderVariables[] = {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"};

template <std::size_t N>
bool isOneOf(const std::string& identifier, const std::string_view (&list)[N])
{
    return std::find(std::begin(list), std::end(list), identifier) != std::end(list);
}

std::string quoted(const std::string& text)
{
    return "'" + text + "'";
}

std::string octal(mode_t mode)
{
    // The mask leaves at most four octal digits, which fit with the terminator. A directory's
    // st_mode of 040775 gives "0775".
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string executableName(const ProcessFacts& facts)
{
    return facts.executable.empty() ? std::string("(unknown)") : facts.executable;
}

// "A, B and C".
std::string listed(const std::vector<std::string>& words)
{
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // One word stands alone, two give "A and B", and an empty list gives an empty string.
        text += i == 0 ? "" : (i + 1 == words.size() ? " and " : ", ");
        text += words[i];
    }
    return text;
}

// ---- the causes, each with what to do

std::string notRootsAloneCause(const ProcessFacts& facts)
{
    // An empty fact means either that the walk found nothing or that it could not be finished, so
    // the wording covers the executable and its directories alike.
    if (!facts.notRootsAlone) {
        return "its executable " + executableName(facts) +
               " or a directory above it is not root's alone: " + kInstallHint;
    }
    const ProcessFacts::Place& place = *facts.notRootsAlone;
    const std::string what =
        place.isExecutable ? "its executable " + place.path : "the directory " + place.path + " above its executable";
    std::string why;
    // The first matching reason is the one told. The last branch needs no test of its own:
    // placeIfNotRootsAlone() reports a root-owned place only when group or others may write, so
    // with others ruled out it must be the group, as with mode 0775.
    if (place.owner != 0) {
        why = "belongs to uid " + std::to_string(place.owner) + ", not to root";
    } else if ((place.mode & S_IWOTH) != 0) {
        why = "is writable by others (mode " + octal(place.mode) + ")";
    } else {
        why = "is writable by its group (mode " + octal(place.mode) + ")";
    }
    return what + " " + why + ": " + kInstallHint;
}

std::string replacedCause(const ProcessFacts& facts)
{
    return "its executable " + executableName(facts) +
           " was replaced or deleted on disk after it started: start it again";
}

std::string tracerCause(const ProcessFacts& facts)
{
    // The pid is 0 when no tracer is attached now or the status could not be read, though the
    // daemon may still have seen one; the text then speaks of the moment the daemon looked.
    const std::string who = facts.tracerPid > 0
                                ? "a tracer (process " + std::to_string(facts.tracerPid) + ") is attached to it"
                                : "a debugger or tracer was attached to it when the daemon looked";
    return who + ": run it without a debugger or tracer (a release build of the daemon admits no traced program)";
}

std::string loaderCause(const ProcessFacts& facts)
{
    const std::string how = !facts.loaderVariables.empty()
                                ? "it was started with " + listed(facts.loaderVariables) + " set"
                                : "its environment sets LD_PRELOAD, LD_AUDIT or LD_LIBRARY_PATH, or cannot be read";
    return how + ": start it without LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH (a release build of the daemon admits no "
                 "program whose loader was told to load other code)";
}

std::string unreadableNoteCause(const ProcessFacts& facts)
{
    // Stays empty when noteError is 0, which happens when invalidCauses() comes here as its last
    // resort.
    std::string detail;
    if (facts.noteError == ENOEXEC) {
        detail = " (it is not an ELF file of this machine)";
    } else if (facts.noteError == EBADMSG) {
        detail = " (its identity note or section table is malformed)";
    } else if (facts.noteError != 0) {
        detail = std::string(" (") + std::strerror(facts.noteError) + ")";
    }
    return "the daemon could not read the identity note of its executable " + executableName(facts) + detail +
           ": build it again with " + kNoteHint;
}

// A failed check of the executable: the flags the daemon read say which
// tests failed. The traced and loader tests count only for a release build of
// the daemon; they are named when nothing else explains the refusal.
std::string invalidCauses(const std::string& reason, const ProcessFacts& facts)
{
    std::uint32_t flags = 0;
    const std::size_t at = reason.find("dynamic=0x");
    // The tests for a missing flag below all depend on this: without the field flags is 0, and
    // every such flag would look as if its test had failed.
    const bool haveFlags = at != std::string::npos;
    if (haveFlags) {
        // The offset 10 is the length of "dynamic=0x"; strtoul stops at the first character that
        // is not a hex digit, so whatever follows the value does no harm.
        flags = static_cast<std::uint32_t>(std::strtoul(reason.c_str() + at + 10, nullptr, 16));
    }
    std::vector<std::string> causes;
    if (haveFlags && (flags & CodeIdentity::kCsSigned) == 0) {
        causes.push_back(notRootsAloneCause(facts));
    }
    // Independent of the test above, so an executable can be reported both for its place and for
    // having been replaced. From here on a cause is added only when none has been found yet.
    if (haveFlags && (flags & CodeIdentity::kCsValid) == 0) {
        causes.push_back(replacedCause(facts));
    }
    if (causes.empty() && facts.noteError != 0) {
        causes.push_back(unreadableNoteCause(facts));
    }
    // Needs no haveFlags, since this looks for a set bit and flags is 0 when the field is absent.
    if (causes.empty() && (flags & CodeIdentity::kCsDebugged) != 0) {
        causes.push_back(tracerCause(facts));
    }
    if (causes.empty() && haveFlags && (flags & CodeIdentity::kCsHardened) == 0) {
        causes.push_back(loaderCause(facts));
    }
    // Keeps the message from ending without a cause when the flags are absent or explain nothing.
    if (causes.empty()) {
        causes.push_back(unreadableNoteCause(facts));
    }
    std::string text;
    for (const std::string& cause : causes) {
        text += (text.empty() ? "" : "; and ") + cause;
    }
    return text;
}

std::string identifierCause(const ProcessFacts& facts)
{
    const std::string admitted = std::string(" with the IDENTIFIER ") + kReleaseList;
    const std::string alsoDevelopment =
        std::string(" (a development build of the daemon also admits ") + kDevelopmentList + ")";
    // The order goes from no identifier at all, through the development and release names, to an
    // unknown one; each case has its own advice.
    if (!facts.identifier) {
        return "its executable " + executableName(facts) + " carries no identity note: build it with " + kNoteHint +
               admitted + alsoDevelopment;
    }
    if (isOneOf(*facts.identifier, kDevelopmentIdentifiers)) {
        return "its identity note names " + quoted(*facts.identifier) +
               ", a development identifier that only a development build of the daemon admits, and this daemon is "
               "a release build: build it" +
               admitted;
    }
    // The name itself is an admitted one, so building again with another identifier would not
    // help; the advice is a restart instead.
    if (isOneOf(*facts.identifier, kReleaseIdentifiers)) {
        return "the daemon did not admit the identifier " + quoted(*facts.identifier) +
               " of its identity note (the executable may have changed since it started): start it again";
    }
    return "its identity note names " + quoted(*facts.identifier) + ", which the daemon does not admit: build it" +
           admitted + alsoDevelopment;
}

std::string teamCause(const ProcessFacts& facts)
{
    const std::string carried = facts.team ? "carries the team " + quoted(*facts.team) + ", not the daemon's"
                                           : "carries no team, and this daemon admits only programs of its own team";
    return "its identity note " + carried + ": build it with " + kNoteHint +
           " and TEAM set to the daemon's team (the ORVEL_TEAM_ID the daemon was built with)";
}

// ---- looking at this process

std::optional<ProcessFacts::Place> placeIfNotRootsAlone(const struct stat& st, std::string path, bool isExecutable)
{
    // The sticky bit excuses nothing: a root-owned directory of mode 1777 is reported, one of mode
    // 0755 is not.
    if (st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return std::nullopt;
    }
    return ProcessFacts::Place{std::move(path), isExecutable, st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

// The first place from "/" down to `executable` that is not root's alone,
// walked as the daemon walks it: each directory opened below the previous
// one without following links.
std::optional<ProcessFacts::Place> firstNotRootsAlone(const std::string& executable)
{
    if (executable.empty() || executable.front() != '/') {
        return std::nullopt;
    }
    // O_PATH needs no read permission on the directory itself, and the descriptor still serves
    // fstat and openat.
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st { };
    if (!dir || ::fstat(dir.get(), &st) != 0) {
        return std::nullopt;
    }
    if (auto place = placeIfNotRootsAlone(st, "/", false)) {
        return place;
    }
    std::string walked;
    std::string_view rest = std::string_view(executable).substr(1);
    // For "/opt/app/demo" the loop checks "/opt" and "/opt/app", then stops because "demo" has no
    // slash after it; the executable is checked after the loop.
    for (std::size_t slash = rest.find('/'); slash != rest.npos; slash = rest.find('/')) {
        const std::string component(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
        // Doubled slashes give empty components, which name no directory.
        if (component.empty()) {
            continue;
        }
        walked += "/" + component;
        // The argument is evaluated before reset() runs, so the parent is still open for openat. A
        // component that is a symbolic link fails to open, which ends the walk with no answer.
        dir.reset(::openat(dir.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir || ::fstat(dir.get(), &st) != 0) {
            return std::nullopt;
        }
        if (auto place = placeIfNotRootsAlone(st, walked, false)) {
            return place;
        }
    }
    // Goes through /proc so that the file actually running is examined, even if its path now leads
    // to another file or to none; `executable` only supplies the name to show.
    if (::stat("/proc/self/exe", &st) != 0) {
        return std::nullopt;
    }
    return placeIfNotRootsAlone(st, executable, true);
}

std::string executablePath()
{
    char link[4096];
    const ssize_t length = ::readlink("/proc/self/exe", link, sizeof link);
    // readlink cuts a long target without saying so and adds no terminator, so a completely filled
    // buffer counts as unknown.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) {
        return {};
    }
    std::string path(link, static_cast<std::size_t>(length));
    // "/opt/demo (deleted)" becomes "/opt/demo", so the message and the directory walk use the
    // original path.
    if (path.size() > kDeletedSuffix.size() &&
        path.compare(path.size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) == 0) {
        path.resize(path.size() - kDeletedSuffix.size());
    }
    return path;
}

bool readWhole(const char* path, std::string& content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    // Reads to the end instead of asking for a size, because files under /proc report a size of 0.
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void readEnvironment(ProcessFacts& facts)
{
    std::string environment;
    if (!readWhole("/proc/self/environ", environment)) {
        facts.environmentRead = false;
        return;
    }
    // With the variables in the outer loop and the break on a match, each is listed at most once
    // and in the order of kLoaderVariables.
    for (const std::string_view variable : kLoaderVariables) {
        std::string_view rest(environment);
        while (!rest.empty()) {
            const std::size_t end = rest.find('\0');
            const std::string_view entry = rest.substr(0, end);
            // The '=' must follow the name directly, so LD_PRELOAD_X=1 does not match, while
            // LD_PRELOAD= with an empty value does. The size test keeps the index within the
            // entry.
            if (entry.size() > variable.size() && entry.substr(0, variable.size()) == variable &&
                entry[variable.size()] == '=') {
                facts.loaderVariables.emplace_back(variable);
                break;
            }
            // A last entry without a terminator uses up the rest, which ends the loop.
            rest.remove_prefix(end == rest.npos ? rest.size() : end + 1);
        }
    }
}

pid_t tracerOf(const std::string& status)
{
    // The leading newline ties the match to the start of a line. atol skips the tab before the
    // number, so "TracerPid:", a tab and 1234 give 1234.
    constexpr std::string_view kField = "\nTracerPid:";
    const std::size_t at = status.find(kField);
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(status.c_str() + at + kField.size()));
}

}  // namespace

ProcessFacts inspectThisProcess()
{
    ProcessFacts facts;
    // Must come before the directory walk, which starts from this path; an empty path makes the
    // walk return nothing.
    facts.executable = executablePath();
    facts.notRootsAlone = firstNotRootsAlone(facts.executable);
    readEnvironment(facts);
    std::string status;
    if (readWhole("/proc/self/status", status)) {
        facts.tracerPid = tracerOf(status);
    }
    // The identity note as the daemon reads it.
    const CodeIdentity::ClientCode code = CodeIdentity(std::string()).lookUpClient(::getpid());
    facts.identifier = code.identifier;
    facts.team = code.team;
    // infoStatus is used only when the lookup found the code; otherwise 0 stays, and
    // invalidCauses() then takes the note as giving no error.
    facts.noteError = code.found ? code.infoStatus : 0;
    return facts;
}

// Three reasons must match exactly; the failed check is matched by its beginning alone, since its
// values vary. If the daemon's wording changes without the constants above, the text falls through
// to the last branch and is shown as it came.
std::string explainRefusal(const std::string& reason, const ProcessFacts& facts)
{
    std::string cause;
    if (reason == kCannotResolve) {
        cause = "the daemon could not look at this process (it may have ended meanwhile, or its /proc entry could "
                "not be read): try again, and if it goes on, see the daemon's log";
    } else if (reason.rfind(kInvalidPrefix, 0) == 0) {
        cause = invalidCauses(reason, facts);
    } else if (reason == kIdentifierRefused) {
        cause = identifierCause(facts);
    } else if (reason == kTeamMismatch) {
        cause = teamCause(facts);
    } else {
        cause = reason;
    }
    return "the daemon refused this program: " + cause;
}

}  // namespace orvel
