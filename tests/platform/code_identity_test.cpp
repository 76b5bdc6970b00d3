// Code identity over real processes: client programs built with the identity
// helper, installed into directories of chosen owners and modes, started with
// chosen loader variables, traced, deleted or replaced while they run, or
// gone. Runs as root (the files must be given to root and to others).

#include "platform/code_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

// Starts real client processes under chosen conditions and compares what
// CodeIdentity::lookUpClient reports for their pids with the expected values. The rows of kCases
// drive one parameterized test: the row's program is installed below a ScratchDir, its note is
// altered if the row asks for it, and Client starts it. Only after the client has reported itself
// ready is it traced, deleted, replaced or ended, and then the lookup runs. Altering the file has
// to come before the start, and the later changes after it. Smaller tests cover pids that name no
// process, the daemon's team, and the note as readelf prints it.
extern char** environ;

namespace {

using ov::platform::CodeIdentity;
using ov::platform::UniqueFd;

// Rows combine these with | and the test compares the whole mask, so an unexpected extra flag
// fails a case just as a missing one does.
constexpr std::uint32_t V = CodeIdentity::kCsValid;
constexpr std::uint32_t S = CodeIdentity::kCsSigned;
constexpr std::uint32_t H = CodeIdentity::kCsHardened;
constexpr std::uint32_t D = CodeIdentity::kCsDebugged;

// Given to chown as a number, for user and group alike, so no account lookup is involved.
constexpr uid_t kNobody = 65534;
// Must equal what the noted client was built with. The data size expected in ReadelfShowsTheNote
// also follows from the lengths of these two strings.
constexpr const char* kIdentifier = "com.orvel.test-client";
constexpr const char* kTeam = "TESTTEAM42";

// lstat judges a symbolic link itself instead of its target. Linux reports links as mode 0777, so
// a link in the path fails the write-bit check. A failing lstat also gives false, and the sticky
// bit earns no exemption: 01777 fails like 0777.
bool ownedByRootAlone(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether `dir` and every directory above it qualify for a signed client.
bool chainOwnedByRootAlone(std::filesystem::path dir)
{
    // For /a/b this checks /a/b and /a, then stops at the root, which the return below checks. The
    // root comparison is needed because the parent of "/" is "/" again; the empty check ends the
    // walk for a relative path.
    for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (!ownedByRootAlone(dir)) {
            return false;
        }
    }
    return ownedByRootAlone("/");
}

// A fresh directory below a root-only chain, removed with its content.
class ScratchDir {
public:
    // Tries the parent configured by the build first, then /run, and keeps the first one that
    // works. When neither does, path_ stays empty and SetUp skips the test.
    ScratchDir()
    {
        for (const char* parent : {OV_TEST_SCRATCH_PARENT, "/run"}) {
            if (!chainOwnedByRootAlone(parent)) {
                continue;
            }
            std::string pattern = std::string(parent) + "/ov-code-identity-XXXXXX";
            // mkdtemp writes the generated name over the X characters in place, so pattern holds
            // the real path afterwards. The directory starts as 0700, and chmod is not subject to
            // the umask.
            if (::mkdtemp(pattern.data()) != nullptr && ::chmod(pattern.c_str(), 0755) == 0) {
                path_ = pattern;
                return;
            }
        }
    }
    ~ScratchDir()
    {
        if (!path_.empty()) {
            // The error_code overload keeps a failed cleanup from throwing out of the destructor.
            // remove_all deletes symbolic links without following them.
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    // A copy would remove the same tree a second time, possibly while the other object still uses
    // it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Empty when no parent directory qualified.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The ASSERT macros need a void function and leave only this helper; the caller goes on with the
// failure recorded.
void makeDir(const std::string& path, mode_t mode, uid_t owner)
{
    // The final mode is left to chmod because mkdir's is filtered by the umask: under 022, asking
    // for 0777 would give 0755 and the open-directory cases would test nothing.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);  // after chown, which may clear set-id bits
}

// copy_file throws on failure, while a failed chown or chmod is recorded as a test failure. The
// mode is set last, as in makeDir.
void install(const std::string& from, const std::string& to, mode_t mode, uid_t owner)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(to.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(to.c_str(), mode), 0);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty string, on which findIdentityNote then throws.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& content)
{
    // Truncating rewrites the existing file in place, so the owner and mode given by install stay.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// Offset of the identity note's header in an executable's bytes.
std::size_t findIdentityNote(const std::string& bytes)
{
    // The explicit length keeps the zero bytes in the string. An ELF note name is padded to a
    // multiple of four, so the five letters and their terminator, 6 bytes, take up 8.
    const std::string owner("ORVEL\0\0\0", 8);
    for (std::size_t at = bytes.find(owner); at != std::string::npos; at = bytes.find(owner, at + 1)) {
        std::uint32_t header[3];
        // The three header words, name size, descriptor size and type, sit in the 12 bytes before
        // the name. A match nearer to the start of the file has no room for them, and the
        // subtraction would run before the buffer.
        if (at >= sizeof header) {
            std::memcpy(header, bytes.data() + at - sizeof header, sizeof header);
            // The name size 6 counts the terminator but not the padding. Checking size and type
            // passes over places where the same text occurs outside a note header.
            if (header[0] == 6 && header[2] == CodeIdentity::kIdentityNoteType) {
                return at - sizeof header;
            }
        }
    }
    throw std::runtime_error("no identity note found");
}

// A client program run as a child of the test, alive until end() or the
// destructor.
class Client {
public:
    Client(const std::string& program, const std::vector<std::string>& extraEnvironment)
    {
        int input[2];
        int output[2];
        // dup2 clears close-on-exec on its copies, so the client keeps its stdin and stdout but no
        // other pipe end. If it inherited the write end of its own stdin, closing stdin_ in end()
        // would never give it end of input.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        UniqueFd inputRead(input[0]);
        UniqueFd outputWrite(output[1]);
        stdin_.reset(input[1]);
        UniqueFd ready(output[0]);

        // The test's own loader variables stay out of the client's way.
        std::vector<std::string> environment;
        // Left in place, a loader variable from the test's own environment would cost every client
        // the hardened flag. The match includes the "=" and starts at position 0, so a name such
        // as OV_LD_PRELOAD passes through.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            if (text.rfind("LD_PRELOAD=", 0) != 0 && text.rfind("LD_AUDIT=", 0) != 0 &&
                text.rfind("LD_LIBRARY_PATH=", 0) != 0) {
                environment.push_back(text);
            }
        }
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char*> envp;
        // The pointers are taken only once environment is complete, because a growing vector may
        // move its strings. It must not change again before posix_spawn.
        for (std::string& text : environment) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
        std::string argv0 = program;
        char* argv[] = {argv0.data(), nullptr};

        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, inputRead.get(), STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDOUT_FILENO);
        // posix_spawn returns the error number instead of setting errno.
        const int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
        }
        // Until the client speaks, its pid may still show the test's image.
        outputWrite.reset();
        // With the parent's copy of the write end closed, a client that dies early causes a
        // hangup: poll wakes, read returns 0, and the constructor throws without waiting out the
        // 10 seconds.
        struct pollfd watch = {ready.get(), POLLIN, 0};
        char byte = 0;
        if (::poll(&watch, 1, 10000) != 1 || ::read(ready.get(), &byte, 1) != 1 || byte != 'R') {
            throw std::runtime_error("client " + program + " did not start");
        }
    }

    ~Client()
    {
        // Once reaped, the pid may belong to another process and must not be signalled. A zombie
        // left by end(false) still counts as not reaped, so waitpid collects it here.
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    pid_t pid() const { return pid_; }

    // Attaches the test as the client's tracer, without stopping it.
    void trace() const { ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid_, nullptr, nullptr), 0) << std::strerror(errno); }

    // Lets the client exit and waits for it; `reap` false leaves a zombie.
    void end(bool reap)
    {
        // Closing the only write end gives the client end of input. waitid has no time limit, so
        // end() relies on the client exiting then.
        stdin_.reset();
        siginfo_t info = {};
        // WNOWAIT reports the exit but leaves the child waitable, which is what keeps it a zombie.
        const int options = WEXITED | (reap ? 0 : WNOWAIT);
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid_), &info, options), 0) << std::strerror(errno);
        reaped_ = reap;
    }

private:
    pid_t pid_ = -1;
    UniqueFd stdin_;
    bool reaped_ = false;
};

// ---- the table ----------------------------------------------------------

// The client program: with the identity note, with a note without team,
// without a note; the noted one with its note's size running past the end of
// its section, or with its descriptor's last terminator overwritten.
enum class Program { Noted, Teamless, Plain, OverlongNote, OpenEndedNote };

// Where the program is installed (below the case's own root-only directory).
enum class Place {
    RootOnly,  // bin/ 0755 root, file 0755 root
    OpenDir,  // open/ 0777
    GroupWritableDir,  // group/ 0775
    // The sticky bit stops others from renaming or deleting files they do not own, yet the signed
    // flag is expected to be missing just as for OpenDir.
    StickyOpenDir,  // sticky/ 01777, like /tmp
    // The file and its own directory would qualify; only a check that climbs further meets the
    // writable parent.
    OpenAncestor,  // open/ 0777, then bin/ 0755 below it
    NobodysDir,  // bin/ 0755 owned by nobody
    // The directory qualifies here, so the file's own mode alone must cost it the signed flag.
    GroupWritableFile,  // file 0775
    NobodysFile,  // file 0755 owned by nobody
};

// What happens to the client after its start: its file is deleted, or another
// file is renamed over it; it exits and is reaped, or exits and stays a zombie.
enum class Later { Nothing, Delete, Replace, Exit, Zombie };

// The rows of kCases are positional initializers, so the order of these fields must match theirs.
struct Case {
    const char* name;
    Program program;
    Place place;
    const char* loaderVariable;  // added to the client's environment, or null
    bool traced;
    bool startThroughOpenLink;  // started through a symbolic link in an open directory
    Later later;
    // Expected
    bool found;
    // In the table an unsuitable place removes only S, a loader variable only H, and a deleted or
    // replaced file only V, while tracing adds D. A damaged note leaves the flags alone and shows
    // in infoStatus.
    std::uint32_t flags;
    // An errno value, 0 for none. It also decides whether validityError must be empty or must name
    // the program's path.
    int validityStatus;
    int infoStatus;
    std::optional<std::string> identifier;
    std::optional<std::string> team;
};

// GoogleTest prints parameters through this operator; without it a failing case would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Case& c)
{
    return out << c.name;
}

// An absent value, which does not compare equal to an empty string.
const std::optional<std::string> kNone;

using enum Program;
using enum Place;
using enum Later;

// Each row: what is done to the client, then what must be read from it.
// clang-format off
const Case kCases[] = {
    // name                   program        place              loader variable                 traced link   later
    //     found  flags          validity info     identifier      team
    {"SignedHardenedNoted",    Noted,         RootOnly,          nullptr,                        false, false, Nothing,
        true,  V | S | H,     0,       0,       kIdentifier,    kTeam},
    {"NoNote",                 Plain,         RootOnly,          nullptr,                        false, false, Nothing,
        true,  V | S | H,     0,       0,       kNone,          kNone},
    {"NoteWithoutTeam",        Teamless,      RootOnly,          nullptr,                        false, false, Nothing,
        true,  V | S | H,     0,       0,       "kit_demo_app", kNone},
    {"WorldWritableDir",       Noted,         OpenDir,           nullptr,                        false, false, Nothing,
        true,  V | H,         0,       0,       kIdentifier,    kTeam},
    {"GroupWritableDir",       Noted,         GroupWritableDir,  nullptr,                        false, false, Nothing,
        true,  V | H,         0,       0,       kIdentifier,    kTeam},
    {"StickyWorldWritableDir", Noted,         StickyOpenDir,     nullptr,                        false, false, Nothing,
        true,  V | H,         0,       0,       kIdentifier,    kTeam},
    {"WorldWritableAncestor",  Noted,         OpenAncestor,      nullptr,                        false, false, Nothing,
        true,  V | H,         0,       0,       kIdentifier,    kTeam},
    {"DirOwnedByNobody",       Noted,         NobodysDir,        nullptr,                        false, false, Nothing,
        true,  V | H,         0,       0,       kIdentifier,    kTeam},
    {"GroupWritableFile",      Noted,         GroupWritableFile, nullptr,                        false, false, Nothing,
        true,  V | H,         0,       0,       kIdentifier,    kTeam},
    {"FileOwnedByNobody",      Noted,         NobodysFile,       nullptr,                        false, false, Nothing,
        true,  V | H,         0,       0,       kIdentifier,    kTeam},
    {"StartedThroughOpenLink", Noted,         RootOnly,          nullptr,                        false, true,  Nothing,
        true,  V | S | H,     0,       0,       kIdentifier,    kTeam},
    {"Preloaded",              Noted,         RootOnly,          "LD_PRELOAD=/nonexistent/x.so", false, false, Nothing,
        true,  V | S,         0,       0,       kIdentifier,    kTeam},
    {"Audited",                Noted,         RootOnly,          "LD_AUDIT=/nonexistent/x.so",   false, false, Nothing,
        true,  V | S,         0,       0,       kIdentifier,    kTeam},
    {"LibraryPath",            Noted,         RootOnly,          "LD_LIBRARY_PATH=/nonexistent", false, false, Nothing,
        true,  V | S,         0,       0,       kIdentifier,    kTeam},
    {"LookalikeVariable",      Noted,         RootOnly,          "OV_LD_PRELOAD=/nonexistent",   false, false, Nothing,
        true,  V | S | H,     0,       0,       kIdentifier,    kTeam},
    {"Traced",                 Noted,         RootOnly,          nullptr,                        true,  false, Nothing,
        true,  V | S | H | D, 0,       0,       kIdentifier,    kTeam},
    // The running image stays valid; the status tells what became of the
    // file on disk (a package upgrade replaces it while the client runs).
    {"DeletedAfterStart",      Noted,         RootOnly,          nullptr,                        false, false, Delete,
        true,  V | S | H,     ENOENT,  0,       kIdentifier,    kTeam},
    {"ReplacedAfterStart",     Noted,         RootOnly,          nullptr,                        false, false, Replace,
        true,  V | S | H,     ESTALE,  0,       kIdentifier,    kTeam},
    {"NoteOverrunsItsSection", OverlongNote,  RootOnly,          nullptr,                        false, false, Nothing,
        true,  V | S | H,     0,       EBADMSG, kNone,          kNone},
    {"NoteWithoutTerminator",  OpenEndedNote, RootOnly,          nullptr,                        false, false, Nothing,
        true,  V | S | H,     0,       EBADMSG, kNone,          kNone},
    {"ExitedAndReaped",        Noted,         RootOnly,          nullptr,                        false, false, Exit,
        false, 0,             0,       0,       kNone,          kNone},
    {"ExitedZombie",           Noted,         RootOnly,          nullptr,                        false, false, Zombie,
        false, 0,             0,       0,       kNone,          kNone},
};
// clang-format on

class CodeIdentityTest : public ::testing::TestWithParam<Case> {
protected:
    // A skip in SetUp also keeps the test body from running. Each case gets a new fixture object
    // and with it a scratch directory of its own, so cases can reuse the same names.
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "giving files to root and to nobody needs root";
        }
        if (scratch_.path().empty()) {
            GTEST_SKIP() << "no directory owned by root alone to install clients into";
        }
    }

    // Installs the case's program at its place; returns its path.
    std::string installProgram(const Case& c)
    {
        const std::string root = scratch_.path();
        std::string dir = root + "/bin";
        mode_t fileMode = 0755;
        uid_t fileOwner = 0;
        switch (c.place) {
        case Place::RootOnly:
            makeDir(dir, 0755, 0);
            break;
        case Place::OpenDir:
            makeDir(dir = root + "/open", 0777, 0);
            // The assignment inside the argument also redirects dir, from which the install path
            // is built below.
            break;
        case Place::GroupWritableDir:
            makeDir(dir = root + "/group", 0775, 0);
            break;
        case Place::StickyOpenDir:
            makeDir(dir = root + "/sticky", 01777, 0);
            break;
        case Place::OpenAncestor:
            makeDir(root + "/open", 0777, 0);
            makeDir(dir = root + "/open/bin", 0755, 0);
            break;
        case Place::NobodysDir:
            makeDir(dir, 0755, kNobody);
            break;
        case Place::GroupWritableFile:
            makeDir(dir, 0755, 0);
            fileMode = 0775;
            break;
        case Place::NobodysFile:
            makeDir(dir, 0755, 0);
            fileOwner = kNobody;
            break;
        }
        const std::string path = dir + "/client";
        // The two damaged variants start out as the noted program and are altered after the copy.
        const char* source = c.program == Program::Plain      ? OV_CLIENT_PLAIN
                             : c.program == Program::Teamless ? OV_CLIENT_TEAMLESS
                                                              : OV_CLIENT_NOTED;
        install(source, path, fileMode, fileOwner);
        // Only the installed copy is changed, and before it runs: Linux refuses to open a running
        // executable for writing.
        if (c.program == Program::OverlongNote || c.program == Program::OpenEndedNote) {
            corruptNote(path, c.program);
        }
        return path;
    }

    static void corruptNote(const std::string& path, Program how)
    {
        std::string bytes = readFile(path);
        const std::size_t note = findIdentityNote(bytes);
        std::uint32_t descSize;
        // The descriptor size is the second 32-bit word of the header. memcpy is used because the
        // offset in the string need not be aligned.
        std::memcpy(&descSize, bytes.data() + note + 4, sizeof descSize);
        if (how == Program::OverlongNote) {
            // 4096 bytes, where the real descriptor has 33.
            const std::uint32_t tooLong = 0x1000;
            std::memcpy(bytes.data() + note + 4, &tooLong, sizeof tooLong);
        } else {
            // With a 33-byte descriptor this is note + 52. The size field stays correct, so the
            // note still fits its section and only the team's closing zero is gone.
            bytes[note + 12 + 8 + descSize - 1] = 'X';  // header, padded name, last byte of the descriptor
        }
        writeFile(path, bytes);
    }

    ScratchDir scratch_;
};

TEST_P(CodeIdentityTest, ReadsTheClientsCodeFromLinuxFacts)
{
    const Case& c = GetParam();
    const std::string path = installProgram(c);
    std::string startPath = path;
    // The link's directory is open to everyone but the program's is not. The row still expects the
    // signed flag, so the file that was executed has to count, not the path used to start it.
    if (c.startThroughOpenLink) {
        makeDir(scratch_.path() + "/links", 0777, 0);
        startPath = scratch_.path() + "/links/client";
        ASSERT_EQ(::symlink(path.c_str(), startPath.c_str()), 0);
    }
    std::vector<std::string> environment;
    if (c.loaderVariable != nullptr) {
        environment.emplace_back(c.loaderVariable);
    }
    // Destroyed at the end of the test body, before the fixture's scratch_, so the client is dead
    // when its directory is removed.
    Client client(startPath, environment);
    if (c.traced) {
        client.trace();
    }
    switch (c.later) {
    case Later::Nothing:
        break;
    case Later::Delete:
        // The running client keeps its image although the path is gone, hence ENOENT with
        // identifier and team still expected.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        break;
    case Later::Replace:
        // Installing beside the program and renaming gives the path a new file while the client
        // goes on running the old one. The new file has no note, so the identifier and team
        // expected by this row can only come from the running image.
        install(OV_CLIENT_PLAIN, path + ".new", 0755, 0);
        ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
        break;
    case Later::Exit:
        client.end(true);
        break;
    case Later::Zombie:
        // The pid still exists as a zombie, but the lookup must report it as not found, as for a
        // reaped client.
        client.end(false);
        break;
    }

    const CodeIdentity identity("");
    const CodeIdentity::ClientCode code = identity.lookUpClient(client.pid());

    EXPECT_EQ(code.found, c.found);
    EXPECT_EQ(code.flags, c.flags) << std::hex << "got 0x" << code.flags << ", expected 0x" << c.flags;
    EXPECT_EQ(code.validityStatus, c.validityStatus) << code.validityError;
    // The error text must be empty exactly when the status is 0.
    EXPECT_EQ(code.validityError.empty(), c.validityStatus == 0) << code.validityError;
    EXPECT_EQ(code.infoStatus, c.infoStatus);
    EXPECT_EQ(code.identifier, c.identifier);
    EXPECT_EQ(code.team, c.team);
    if (c.validityStatus != 0) {
        // A substring search, so the message may carry other text around the path.
        EXPECT_NE(code.validityError.find(path), std::string::npos) << code.validityError;
    }
}

// The case name becomes the last part of the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(RealProcesses, CodeIdentityTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(CodeIdentityLookUpTest, PidsOfNoProcessAreNotFound)
{
    const CodeIdentity identity("");
    // Calls such as kill take 0 and negative numbers as process groups; here they must simply be
    // not found.
    for (const pid_t pid : {0, -1, -12345}) {
        const CodeIdentity::ClientCode code = identity.lookUpClient(pid);
        EXPECT_FALSE(code.found) << pid;
        EXPECT_EQ(code.flags, 0u) << pid;
        EXPECT_FALSE(code.identifier.has_value()) << pid;
    }
}

TEST(CodeIdentityLookUpTest, DaemonTeamIsTheOneItWasBuiltWith)
{
    EXPECT_EQ(CodeIdentity("ABCDE12345").daemonTeam(), "ABCDE12345");
    EXPECT_EQ(CodeIdentity("").daemonTeam(), "");
}

// The note as the standard tools see it: a proper ELF note in its own section.
TEST(ClientIdentityNoteTest, ReadelfShowsTheNote)
{
    // readelf's error messages join its output, so a failed check below shows them.
    const std::string command = std::string("readelf -n --wide ") + OV_CLIENT_NOTED + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[512];
    // Lines longer than the buffer arrive in pieces and are rejoined by appending. Reading to the
    // end before pclose keeps readelf from blocking on a full pipe.
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        output += chunk;
    }
    const int status = ::pclose(pipe);
    // popen succeeds even without readelf, because it starts a shell; the shell reports a command
    // it cannot find with exit status 127.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        GTEST_SKIP() << "readelf is not installed";
    }
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find(".note.orvel.identity"), std::string::npos) << output;
    // Owner, data size: 21 + 1 + 10 + 1 bytes
    EXPECT_NE(output.find("ORVEL"), std::string::npos) << output;
    // The sum is 33, which is 0x21. It changes with the length of the identifier or the team.
    EXPECT_NE(output.find("0x00000021"), std::string::npos) << output;
}

}  // namespace
