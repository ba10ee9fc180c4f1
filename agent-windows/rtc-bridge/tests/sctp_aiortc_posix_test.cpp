// Our SCTP association against a real phone's SCTP stack: aiortc's own implementation
// (not usrsctp), over plain UDP on loopback. It drives POSIX sockets and a child process,
// so it is built where those exist.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/sctp.h"
#include "tests/support/sctp_recorder.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::Recorder;
constexpr auto kWait = testing::kRecorderWait;
// A real phone's SCTP stack: aiortc's own SCTP implementation (not usrsctp), opening
// "frames", "ctl" and "loxen" like the phone app, over plain UDP on loopback (DTLS is left
// out: this checks SCTP and DCEP interoperability only). Its transport is a stand-in that
// carries SCTP packets as datagrams.
const char* kAiortcPhone = R"PY(
import asyncio, socket, sys
from aiortc.rtcsctptransport import RTCSctpTransport, RTCSctpCapabilities
from aiortc.rtcdatachannel import RTCDataChannel, RTCDataChannelParameters

class Ice:
    role = "controlling"

class Carrier:
    state = "connected"
    transport = Ice()
    def __init__(self, sock, peer):
        self.sock, self.peer, self.receiver = sock, peer, None
    def _register_data_receiver(self, r): self.receiver = r
    def _unregister_data_receiver(self, r): self.receiver = None
    async def _send_data(self, data): self.sock.sendto(data, self.peer)

async def main(ours):
    loop = asyncio.get_event_loop()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.setblocking(False)
    print("port", sock.getsockname()[1], flush=True)
    carrier = Carrier(sock, ("127.0.0.1", ours))
    sctp = RTCSctpTransport(carrier)
    ended = asyncio.Event()
    async def reader():
        while True:
            data = await loop.sock_recv(sock, 1 << 18)
            if carrier.receiver:
                await carrier.receiver._handle_data(data)
            if sctp._association_state == sctp.State.CLOSED:
                ended.set()
    task = asyncio.ensure_future(reader())
    await sctp.start(RTCSctpCapabilities(maxMessageSize=65536), 5000)
    got = asyncio.Queue()
    chans = {}
    for label in ["frames", "ctl", "loxen"]:
        ch = RTCDataChannel(sctp, RTCDataChannelParameters(label=label))
        ch.on("message", lambda m, l=label: got.put_nowait((l, m)))
        chans[label] = ch
    for _ in range(200):
        if all(c.readyState == "open" for c in chans.values()):
            break
        await asyncio.sleep(0.05)
    print("open", " ".join(l for l, c in chans.items() if c.readyState == "open"), flush=True)
    loxen = chans["loxen"]
    for m in ["hello", b"\x00\x01bin", "", b"", "y" * 200000]:
        loxen.send(m)
        l, r = await asyncio.wait_for(got.get(), 20)
        print("echo", type(m).__name__, len(m), type(r).__name__, "same" if r == m else "different", flush=True)
    loxen.send("big")
    l, r = await asyncio.wait_for(got.get(), 20)
    print("big", type(r).__name__, len(r), "same" if r == "B" * 200000 else "different", flush=True)
    chans["ctl"].close()
    for _ in range(200):
        if chans["ctl"].readyState == "closed":
            break
        await asyncio.sleep(0.05)
    print("ctl", chans["ctl"].readyState, flush=True)
    loxen.send("quit")
    await asyncio.wait_for(ended.wait(), 20)
    print("ended", flush=True)
    task.cancel()

asyncio.run(main(int(sys.argv[1])))
)PY";

TEST(SctpWithAiortc, ChannelsMessagesStreamResetAndAbortAgainstAnotherStack) {
    if (std::system("/usr/bin/python3 -c 'import aiortc' 2>/dev/null") != 0)
        GTEST_SKIP() << "no aiortc";
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    socklen_t meLen = sizeof me;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &meLen), 0);

    char script[] = "/tmp/sctp_phone_XXXXXX.py";
    const int sfd = ::mkstemps(script, 3);
    ASSERT_GE(sfd, 0);
    ASSERT_EQ(::write(sfd, kAiortcPhone, std::strlen(kAiortcPhone)),
              static_cast<ssize_t>(std::strlen(kAiortcPhone)));
    ::close(sfd);
    // `timeout` bounds the phone whatever happens to us.
    const std::string cmd = "timeout 120 /usr/bin/python3 " + std::string(script) + " " +
                            std::to_string(ntohs(me.sin_port));
    FILE* phone = ::popen(cmd.c_str(), "r");
    ASSERT_NE(phone, nullptr);
    auto readLine = [&] {
        char line[512];
        if (!std::fgets(line, sizeof line, phone)) return std::string("<eof>");
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        return l;
    };
    const std::string first = readLine();
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
    sockaddr_in them = me;
    them.sin_port = htons(static_cast<uint16_t>(std::stoi(first.substr(5))));

    int wakePipe[2];
    ASSERT_EQ(::pipe(wakePipe), 0);
    Recorder r;
    std::atomic<bool> quit{false};
    SctpOptions o;
    o.maxMessageSize = 262144;  // as if its offer had declared it
    SctpCallbacks cb;
    cb.wake = [&] {
        char c = 1;
        (void)!::write(wakePipe[1], &c, 1);
    };
    cb.announceQueue = SerialQueue::create();
    cb.onChannel = [&](std::shared_ptr<DataChannel> ch) {
        r.announcer()(ch);
        if (ch->label() != "loxen") return;
        auto* raw = ch.get();
        ch->onMessage([&, raw](std::string_view b, bool binary) {
            r.message(b, binary);
            if (b == "quit") {
                quit = true;
                cb.wake();
            } else if (b == "big") {
                EXPECT_TRUE(
                    raw->sendText(std::string(200000, 'B')).isOk());  // its text must be UTF-8
            } else {
                EXPECT_TRUE((binary ? raw->sendBinary(b) : raw->sendText(b)).isOk());
            }
        });
    };
    auto created = SctpAssociation::create(o, cb);
    ASSERT_TRUE(created.isOk()) << created.message();
    auto& assoc = *created.value();
    std::jthread owner([&](std::stop_token st) {
        std::vector<char> buf(1 << 18);
        auto flush = [&] {
            for (auto& p : assoc.takeOutgoing())
                ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&them),
                         sizeof them);
        };
        while (!st.stop_requested()) {
            if (quit) {
                assoc.close();
                flush();
                return;
            }
            assoc.process();
            flush();
            pollfd pf[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            ::poll(pf, 2, 200);
            if (pf[1].revents & POLLIN) (void)!::read(wakePipe[0], buf.data(), 64);
            if (pf[0].revents & POLLIN) {
                const auto n = ::recv(fd, buf.data(), buf.size(), 0);
                if (n > 0)
                    assoc.handleIncoming(std::string_view(buf.data(), static_cast<size_t>(n)));
            }
        }
    });
    std::vector<std::string> lines;
    for (std::string l = readLine(); l != "<eof>"; l = readLine()) lines.push_back(l);
    const int status = ::pclose(phone);
    ::unlink(script);
    owner.request_stop();
    owner.join();
    ::close(fd);
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);

    const std::vector<std::string> want = {
        "open frames ctl loxen",
        "echo str 5 str same",
        "echo bytes 5 bytes same",
        "echo str 0 str same",      // WebRTC String Empty both ways
        "echo bytes 0 bytes same",  // WebRTC Binary Empty both ways
        "echo str 200000 str same",
        "big str 200000 same",
        "ctl closed",  // its stream reset answered with ours
        "ended",       // our close aborted the association
    };
    EXPECT_EQ(lines, want);
    EXPECT_EQ(status, 0);
    // Announcements come in the phone's order on one queue; each channel's open report runs
    // on that channel's own queue, so it follows its own announcement but may pass the next.
    std::lock_guard lk(r.mu);
    std::vector<std::string> announced;
    for (const auto& e : r.events)
        if (e.rfind("announce ", 0) == 0) announced.push_back(e.substr(9));
    EXPECT_EQ(announced, (std::vector<std::string>{"frames", "ctl", "loxen"}));
    EXPECT_EQ(r.events.size(), 6u);
    for (const std::string label : {"frames", "ctl", "loxen"}) {
        const auto a = std::find(r.events.begin(), r.events.end(), "announce " + label);
        const auto o = std::find(r.events.begin(), r.events.end(), "open " + label);
        EXPECT_TRUE(o != r.events.end() && a < o) << label;
    }
}

}  // namespace
}  // namespace rtc
