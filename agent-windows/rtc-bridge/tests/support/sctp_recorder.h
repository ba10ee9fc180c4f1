// Records what a connection's channels announce, open and deliver, for the SCTP tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtc/peer_connection.h"

namespace rtc::testing {

// Bound for waiting on events; generous for a loaded 2-core machine.
inline constexpr std::chrono::seconds kRecorderWait{30};

struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<std::pair<std::string, bool>> messages;
    std::vector<std::shared_ptr<DataChannel>> channels;

    void event(std::string e) {
        std::lock_guard lk(mu);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    void message(std::string_view b, bool binary) {
        std::lock_guard lk(mu);
        messages.emplace_back(std::string(b), binary);
        cv.notify_all();
    }
    bool waitFor(const std::function<bool()>& pred) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, kRecorderWait, pred);
    }
    // Registers the usual handlers on every announced channel.
    std::function<void(std::shared_ptr<DataChannel>)> announcer() {
        return [this](std::shared_ptr<DataChannel> ch) {
            event("announce " + ch->label());
            auto raw = ch.get();
            ch->onOpen([this, raw] { event("open " + raw->label()); });
            ch->onMessage([this](std::string_view b, bool bin) { message(b, bin); });
            std::lock_guard lk(mu);
            channels.push_back(ch);
            cv.notify_all();
        };
    }
    std::shared_ptr<DataChannel> channel(size_t i) {
        std::lock_guard lk(mu);
        return channels.at(i);
    }
};
}  // namespace rtc::testing
