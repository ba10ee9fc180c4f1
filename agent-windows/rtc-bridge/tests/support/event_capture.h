// Captures every line the bridge emits, through the host link's output sink, and can hold
// the writer on a chosen line to play a host that has stopped reading.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_link.h"

namespace bridge::testing {

class EventCapture {
  public:
    // Installs the sink and forgets earlier lines; uninstall() restores standard output.
    void install();
    void uninstall();
    void clear();

    std::vector<std::string> lines() const;
    std::size_t count(std::string_view line) const;
    // Lines containing `part`, in order.
    std::vector<std::string> containing(std::string_view part) const;
    // Index of the first line equal to `line`, or std::nullopt.
    std::optional<std::size_t> indexOf(std::string_view line) const;

    // The next line containing `part` blocks its writer (holding outMu, as a full pipe
    // would) until release().
    void blockOn(std::string part);
    bool waitBlocked();  // bounded in real time
    void release();

    static EventCapture& instance();

  private:
    static bool sink(std::string_view line);
    bool take(std::string_view line);

    mutable std::mutex captureMu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::optional<std::string> blockOn_;
    bool blocked_ = false;
    bool released_ = false;
};

// The exact line of an event, as emit writes it (without the "\n").
std::string line(const Ev& ev);
// The exact line of a log event with this text.
std::string logLine(std::string_view text);

}  // namespace bridge::testing
