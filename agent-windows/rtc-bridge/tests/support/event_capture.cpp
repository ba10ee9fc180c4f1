/*
 * Records each line that reaches the output sink, and can hold one writer inside the sink while
 * the test looks at the rest of the bridge. Writers pass through sink() to take() on the one
 * shared instance, and the test reads copies under the same mutex. For a hold, call blockOn(),
 * cause the line, then waitBlocked() and at last release().
 */
#include "event_capture.h"

#include <gtest/gtest.h>

#include <chrono>

namespace bridge::testing {

namespace {
// Bounds both sides of a hold in real time, so a forgotten release() lets the writer go on instead
// of hanging the run.
constexpr auto kBlockBound = std::chrono::seconds(20);
}  // namespace

EventCapture& EventCapture::instance() {
    static EventCapture capture;
    return capture;
}

bool EventCapture::sink(std::string_view line) {
    return instance().take(line);
}

bool EventCapture::take(std::string_view text) {
    std::unique_lock<std::mutex> lock(captureMu_);
    // emit hands over the whole line with its "\n"; keep the line alone.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // Stored before the hold, so lines() already shows a held line while its writer waits.
    lines_.emplace_back(text);
    if (blockOn_ && text.find(*blockOn_) != std::string_view::npos) {
        // One hold per blockOn(): armed with "x", the lines "x1" and "x2" stop only the writer of
        // "x1".
        blockOn_.reset();
        blocked_ = true;
        released_ = false;
        cv_.notify_all();
        // Waiting gives up captureMu_, which lets the test read lines and call release()
        // meanwhile.
        cv_.wait_for(lock, kBlockBound, [&] { return released_; });
        blocked_ = false;
    }
    return true;
}

void EventCapture::install() {
    clear();
    setOutputSink(&EventCapture::sink);
}

void EventCapture::uninstall() {
    release();
    setOutputSink(nullptr);
}

void EventCapture::clear() {
    std::lock_guard<std::mutex> lock(captureMu_);
    lines_.clear();
    blockOn_.reset();
}

std::vector<std::string> EventCapture::lines() const {
    std::lock_guard<std::mutex> lock(captureMu_);
    return lines_;
}

std::size_t EventCapture::count(std::string_view line) const {
    std::lock_guard<std::mutex> lock(captureMu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += (l == line);
    return n;
}

std::vector<std::string> EventCapture::containing(std::string_view part) const {
    std::lock_guard<std::mutex> lock(captureMu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
}

std::optional<std::size_t> EventCapture::indexOf(std::string_view line) const {
    std::lock_guard<std::mutex> lock(captureMu_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i] == line) return i;
    }
    return std::nullopt;
}

void EventCapture::blockOn(std::string part) {
    std::lock_guard<std::mutex> lock(captureMu_);
    blockOn_ = std::move(part);
}

bool EventCapture::waitBlocked() {
    std::unique_lock<std::mutex> lock(captureMu_);
    // A writer that was released but has not yet woken does not count.
    const bool ok = cv_.wait_for(lock, kBlockBound, [&] { return blocked_ && !released_; });
    if (!ok) ADD_FAILURE() << "no line was held by the capture";
    return ok;
}

void EventCapture::release() {
    std::lock_guard<std::mutex> lock(captureMu_);
    // Acts only on a hold in progress; called earlier, it leaves the armed part set and the later
    // line is still held.
    if (blocked_) released_ = true;
    cv_.notify_all();
}

std::string line(const Ev& ev) {
    auto text = encodeEv(ev);
    if (!text) ADD_FAILURE() << "test built an event that cannot be encoded";
    return text.value_or("");
}

std::string logLine(std::string_view text) {
    return line(Ev{{"ev", "log"}, {"text", std::string(text)}});
}

}  // namespace bridge::testing
