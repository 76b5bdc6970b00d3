/*
 * Captures the program's spdlog output in memory for tests. While a LogCapture lives, its sink is
 * behind the default logger and passes each message to record(), which stores it and wakes the
 * waiting methods. One mutex guards the lines and the gate state, and one condition variable
 * serves both line waits and the gate. The gate set by holdAt() stops a logging thread inside
 * record() until another thread logs the release text.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <iterator>

#include <spdlog/sinks/sink.h>

namespace test_support {

namespace {

// Hands every line to the capture. Not derived from base_sink: that would
// hold one sink lock across the call, and the capture's gate keeps a thread
// in here while others go on logging.
class CaptureSink : public spdlog::sinks::sink {
public:
    explicit CaptureSink(LogCapture& capture) : capture_(capture) { }
    void log(const spdlog::details::log_msg& msg) override
    {
        // The payload is the bare message without pattern formatting, which is why the pattern
        // setters do nothing. It is a view, so it is copied into a string.
        capture_.record(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush() override { }
    void set_pattern(const std::string&) override { }
    void set_formatter(std::unique_ptr<spdlog::formatter>) override { }

private:
    LogCapture& capture_;
};

bool contains(const std::string& text, const std::string& fragment)
{
    return text.find(fragment) != std::string::npos;
}

}  // namespace

// The old default logger is saved before it is replaced, so the destructor can put it back.
LogCapture::LogCapture() : previous_(spdlog::default_logger())
{
    auto logger = std::make_shared<spdlog::logger>("device_helper", std::make_shared<CaptureSink>(*this));
    // Lets debug messages through, which spdlog's default level of info would drop.
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture()
{
    spdlog::set_default_logger(previous_);
}

void LogCapture::record(spdlog::level::level_enum level, std::string message)
{
    const spdlog::string_view_t levelName = spdlog::level::to_string_view(level);
    std::string text = "[" + std::string(levelName.data(), levelName.size()) + "] " + message;

    std::unique_lock<std::mutex> lock(mutex_);
    // held_ stays true after the first match, so the gate closes once per holdAt() call. Searches
    // use the text with its level, such as "[info] message".
    const bool triggers = !trigger_.empty() && !held_ && contains(text, trigger_);
    // Checked before the wait below, so a line holding both trigger and release text passes
    // without blocking.
    if (!release_.empty() && contains(text, release_)) {
        released_ = true;
    }
    lines_.push_back({std::chrono::steady_clock::now(), level, std::move(message), std::move(text)});
    // The mutex is still held here, so woken threads recheck only once the wait below or the
    // return frees it; waitUntilHeld() therefore sees held_ already set.
    changed_.notify_all();
    if (triggers) {
        held_ = true;
        // Bounded, so a test that never logs the release line fails instead of hanging.
        changed_.wait_for(lock, 2 * kWaitTimeout, [this] { return released_; });
    }
}

std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

size_t LogCapture::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

std::vector<std::string> LogCapture::texts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    std::transform(lines_.begin(), lines_.end(), std::back_inserter(texts),
                   [](const LogLine& line) { return line.text; });
    return texts;
}

std::vector<LogLine> LogCapture::linesWith(const std::string& fragment) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LogLine> found;
    std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(found),
                 [&fragment](const LogLine& line) { return contains(line.text, fragment); });
    return found;
}

std::vector<std::string> LogCapture::matching(const std::string& fragment) const
{
    // Takes no lock itself: linesWith() locks the mutex, which is not recursive, and returns
    // copies whose text can be moved out.
    std::vector<std::string> texts;
    for (LogLine& line : linesWith(fragment)) {
        texts.push_back(std::move(line.text));
    }
    return texts;
}

size_t LogCapture::count(const std::string& fragment) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return countMatches([&fragment](const LogLine& line) { return contains(line.text, fragment); });
}

bool LogCapture::waitFor(const std::string& fragment, size_t n, std::chrono::milliseconds timeout) const
{
    // Lines recorded before the call count too, so this returns at once if n are already there.
    return waitForMatches([&fragment](const LogLine& line) { return contains(line.text, fragment); }, n, timeout);
}

bool LogCapture::firstTime(const std::string& fragment, SteadyTime& when) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto first = std::find_if(lines_.begin(), lines_.end(),
                                    [&fragment](const LogLine& line) { return contains(line.text, fragment); });
    // Without a match, when is left unchanged.
    if (first == lines_.end()) {
        return false;
    }
    when = first->when;
    return true;
}

size_t LogCapture::countLine(const std::string& message) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Compares the whole message without its level prefix, whereas count() looks for a fragment in
    // the prefixed text.
    return countMatches([&message](const LogLine& line) { return line.message == message; });
}

bool LogCapture::waitForLine(const std::string& message, size_t n, std::chrono::milliseconds timeout) const
{
    return waitForMatches([&message](const LogLine& line) { return line.message == message; }, n, timeout);
}

// The caller must hold mutex_, as this reads lines_ without locking.
size_t LogCapture::countMatches(const std::function<bool(const LogLine&)>& matches) const
{
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), matches));
}

bool LogCapture::waitForMatches(const std::function<bool(const LogLine&)>& matches, size_t n,
                                std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with the mutex held, as countMatches() needs. It recounts from the start
    // on each wake-up and gives false if the timeout passes with fewer than n matches.
    return changed_.wait_for(lock, timeout, [&] { return countMatches(matches) >= n; });
}

void LogCapture::holdAt(const std::string& trigger, const std::string& release)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty trigger turns the gate off. Clearing both flags arms it afresh, so an earlier hold
    // or release does not carry over.
    trigger_ = trigger;
    release_ = release;
    held_ = false;
    released_ = false;
}

bool LogCapture::waitUntilHeld(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return held_; });
}

}  // namespace test_support
