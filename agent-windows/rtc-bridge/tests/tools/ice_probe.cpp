// A line-driven ICE endpoint for end-to-end tests: one IceTransport (no STUN servers)
// whose parameters, candidates, states and datagrams travel over stdin/stdout, so a test
// can pair it with another ICE implementation.
//
// Out: "local <ufrag> <pwd>", "candidate <text>", "gathered", "state <name>", "data <hex>"
// In:  "remote <ufrag> <pwd> [lite]", "candidate <text>", "start", "send <hex>", "quit"
// Every datagram received on the selected pair is also echoed back as it came.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "rtc/ice_transport.h"

namespace {

std::mutex outMu;

void out(const std::string& line) {
    std::lock_guard lock(outMu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string toHex(std::span<const uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

std::vector<uint8_t> fromHex(const std::string& s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

}  // namespace

int main() {
    rtc::IceTransport* self = nullptr;
    rtc::IceTransportCallbacks cb;
    cb.onLocalCandidate = [](std::optional<std::string> text) {
        out(text ? "candidate " + *text : "gathered");
    };
    cb.onStateChange = [](rtc::IceState s) { out(std::string("state ") + rtc::iceStateName(s)); };
    cb.onData = [&self](std::span<const uint8_t> bytes) {
        out("data " + toHex(bytes));
        if (self) (void)self->send(bytes);
    };
    auto created = rtc::IceTransport::create(rtc::IceTransportConfig{}, cb);
    if (!created) {
        std::fprintf(stderr, "ice_probe: %s\n", created.message().c_str());
        return 1;
    }
    auto transport = std::move(created.value());
    self = transport.get();
    out("local " + transport->localCredentials().ufrag + " " + transport->localCredentials().pwd);
    transport->startGathering();

    std::string line;
    while (std::getline(std::cin, line)) {
        auto sp = line.find(' ');
        std::string cmd = line.substr(0, sp);
        std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (cmd == "remote") {
            auto a = rest.find(' ');
            std::string ufrag = rest.substr(0, a);
            std::string pwd = rest.substr(a + 1);
            bool lite = false;
            if (auto b = pwd.find(' '); b != std::string::npos) {
                lite = pwd.substr(b + 1) == "lite";
                pwd = pwd.substr(0, b);
            }
            transport->setRemoteParameters(rtc::IceCredentials{ufrag, pwd}, lite);
        } else if (cmd == "candidate") {
            auto st = transport->addRemoteCandidate(rest);
            if (!st) out("refused " + st.message());
        } else if (cmd == "start") {
            transport->start();
        } else if (cmd == "send") {
            auto bytes = fromHex(rest);
            transport->post([t = transport.get(), bytes] {
                auto st = t->send(bytes);
                if (!st) out("send-failed " + st.message());
            });
        } else if (cmd == "quit") {
            break;
        }
    }
    transport->close();
    return 0;
}
