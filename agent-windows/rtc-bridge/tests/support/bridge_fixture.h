// The fixture of the bridge's unit tests: a fake clock and a fake stack installed as the
// runtime, every emitted line captured, and the peer table empty at the start of each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_capture.h"
#include "fake_clock.h"
#include "fake_stack.h"
#include "peer_table.h"

namespace bridge::testing {

using namespace std::chrono_literals;

// A plain offer; the fake stack does not parse it.
inline const std::string kOffer = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n";

// A copy of a Peer's fields, read under peersMu.
struct PeerView {
    bool exists = false;
    bool hasPc = false;
    bool hasFrames = false;
    bool hasCtl = false;
    bool hasLoxen = false;
    bool framesEnabled = false;
    std::int64_t framesSent = 0;
    bool fallen = false;
    std::int64_t gen = 0;
    std::vector<std::string> pending;
    rtc::PeerConnectionPtr pc;
    std::shared_ptr<rtc::DataChannel> frames;
    std::shared_ptr<rtc::DataChannel> ctl;
    std::shared_ptr<rtc::DataChannel> loxen;
};

// The channels a connected phone has opened.
struct Phone {
    std::shared_ptr<FakePeerConnection> pc;
    std::shared_ptr<FakeDataChannel> frames;
    std::shared_ptr<FakeDataChannel> ctl;
    std::shared_ptr<FakeDataChannel> loxen;
};

class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // What the command loop does with an offer line: hands it to handleOffer, whose reset
    // of the phone is done when this returns; the rest runs on the offer's own thread.
    void offerLine(const std::string& phoneID, const std::string& sdp = kOffer);
    // offerLine(), then waits until the offer's thread sleeps or ends.
    void startOffer(const std::string& phoneID, const std::string& sdp = kOffer);
    // An offer carried through the settle to its answer; returns its connection.
    std::shared_ptr<FakePeerConnection> answer(const std::string& phoneID);
    // Answered, ICE connected, the three channels announced and "frames" open.
    Phone connect(const std::string& phoneID);

    PeerView view(const std::string& phoneID);
    EventCapture& events() { return EventCapture::instance(); }

    // When the offers asked the stack to prepare itself, on the fake clock.
    std::vector<Runtime::Clock::time_point> preparedAt();

    FakeClock clock;
    FakeStack stack;

  private:
    std::mutex preparedMu_;
    std::vector<Runtime::Clock::time_point> prepared_;
};

// The short ID as log lines and telemetry show it.
std::string shortOf(const std::string& phoneID);

// Polls `pred` with yields until it holds; bounded in real time, failing the test when it
// never does. For conditions set by another thread that the fake clock does not see.
bool waitFor(const std::function<bool()>& pred);

}  // namespace bridge::testing
