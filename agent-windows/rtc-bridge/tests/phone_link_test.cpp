// Offers, candidates, channels and the link watch, against the fake stack and fake clock.
#include "phone_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "relays.h"
#include "support/bridge_fixture.h"
#include "tests/support/latch.h"

namespace bridge::testing {
namespace {

using Lines = std::vector<std::string>;
using rtc::IceState;

// Several expected strings below spell out this value or its first eight characters by hand, in
// both log lines and JSON, so changing the name means changing those literals too.
const std::string kPhone = "alpha-phone-1";  // short ID "alpha-ph"

// Builds the expected event through the same Ev and line helpers, so comparisons don't depend on
// how newlines in the SDP are escaped. The fields come out in key order (ev, kind, peer, sdp), as
// the hand-written answer literal in the first test shows, whatever order they are listed in here.
std::string answerLine(const std::string& sdp, const std::string& phone) {
    return line(Ev{{"ev", "rtc"}, {"kind", "answer"}, {"sdp", sdp}, {"peer", phone}});
}

// Counts matching lines, not occurrences: a line that holds the part twice still adds one.
std::size_t countContaining(const Lines& lines, std::string_view part) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
}

using OfferTest = BridgeTest;

TEST_F(OfferTest, AnswersAfterTheSettleWithEveryStepLogged) {
    startOffer(kPhone);
    EXPECT_EQ(stack.count(), 0u);
    EXPECT_EQ(
        events().lines(),
        Lines{logLine("🕳️ 收到 P2P 打洞请求（手机 alpha-ph…），应答中")});
    // The generation is raised as soon as the offer is read, before anything is built. A later
    // offer raises it again, which is how a waiting offer can tell that it has been superseded.
    EXPECT_EQ(view(kPhone).gen, 1);

    // The two steps pin the boundary: nothing may exist at 299 ms, and the connection must exist
    // at exactly 300 ms.
    clock.advanceAndSettle(299ms);
    EXPECT_EQ(stack.count(), 0u) << "built before the 300 ms settle ended";
    clock.advanceAndSettle(1ms);
    ASSERT_EQ(stack.count(), 1u);

    auto pc = stack.last();
    EXPECT_TRUE(pc->hasHandlers());
    EXPECT_EQ(pc->remoteSdp(), kOffer);
    EXPECT_EQ(pc->localSdp(), pc->answerSdp());
    EXPECT_EQ(view(kPhone).pc, pc);
    EXPECT_EQ(
        events().lines(),
        (Lines{
            logLine("🕳️ 收到 P2P 打洞请求（手机 alpha-ph…），应答中"),
            logLine("🕳️ 对端 offer（" + std::to_string(kOffer.size()) + "B）: " + kOffer),
            logLine("🕳️ 录入完成，远端描述类型=offer"),
            R"({"ev":"rtc","kind":"answer","peer":"alpha-phone-1","sdp":"v=0\r\no=- 0 1 IN IP4 0.0.0.0\r\ns=-\r\n"})",
            logLine("🕳️ P2P 应答已送出（手机 alpha-ph…），等打洞结果…"),
        }));

    // Two STUN URLs of one host, plain UDP on both ports, no credentials.
    const auto configs = stack.configurations();
    ASSERT_EQ(configs.size(), 1u);
    const auto& servers = configs[0].iceServers;
    ASSERT_EQ(servers.size(), 2u);
    // Drops the five characters of "stun:" in front and the five of the port suffix behind,
    // leaving the host. The two full comparisons below then prove that both URLs share it and that
    // neither carries a query or other extra text.
    const std::string host = servers[0].substr(5, servers[0].size() - 5 - 5);
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(servers[0], "stun:" + host + ":3478");
    EXPECT_EQ(servers[1], "stun:" + host + ":5349");
}

// The stack's one-time set-up is done while the offer settles, not after it on the phone's
// clock, and the settle still ends 300 ms after the offer.
TEST_F(OfferTest, StackIsPreparedWhileTheOfferSettles) {
    // The fake clock stands still until it is advanced, so the preparation time can be compared
    // for equality. A preparation put off until after the settle would be stamped 300 ms later.
    const auto offeredAt = clock.now();
    startOffer(kPhone);
    EXPECT_EQ(preparedAt(), std::vector<Runtime::Clock::time_point>{offeredAt});
    EXPECT_EQ(stack.count(), 0u);
    clock.advanceAndSettle(299ms);
    EXPECT_EQ(stack.count(), 0u);
    clock.advanceAndSettle(1ms);
    EXPECT_EQ(stack.count(), 1u);
    // Still a single entry after the build: creating the connection doesn't prepare the stack a
    // second time.
    EXPECT_EQ(preparedAt().size(), 1u);
}

TEST_F(OfferTest, BurstAnswersOnlyTheLastOffer) {
    startOffer(kPhone);
    clock.advanceAndSettle(100ms);
    startOffer(kPhone);
    clock.advanceAndSettle(100ms);
    startOffer(kPhone);
    // The offers came at 0, 100 and 200 ms, so they wake at 300, 400 and 500 ms, and this step
    // ends at 500. The first two wake to a generation that is no longer theirs and stop before
    // building anything, hence one connection for three logged requests.
    clock.advanceAndSettle(300ms);  // all three have woken

    ASSERT_EQ(stack.count(), 1u);
    const auto lines = events().lines();
    EXPECT_EQ(countContaining(lines, "收到 P2P 打洞请求"), 3u);
    EXPECT_EQ(countContaining(lines, "对端 offer"), 1u);
    EXPECT_EQ(lines.back(),
              logLine("🕳️ P2P 应答已送出（手机 alpha-ph…），等打洞结果…"));
    EXPECT_EQ(events().count(answerLine(stack.last()->answerSdp(), kPhone)), 1u);
    // Together with the exact match above, this shows that the one answer sent is that of the
    // surviving connection, with no second answer carrying other text.
    EXPECT_EQ(countContaining(lines, R"("kind":"answer")"), 1u);
    EXPECT_EQ(view(kPhone).gen, 3);
}

TEST_F(OfferTest, LaterOfferDuringCreationClosesWhatTheEarlierBuilt) {
    // The hook runs inside the creation of a connection, after the settle check has passed.
    // Without the index test the second offer's own creation would bring in a third offer, and the
    // test would never come to rest.
    stack.setCreateHook([&](int index) {
        if (index == 0) offerLine(kPhone);  // the loop reads a later offer
    });
    startOffer(kPhone);
    clock.advanceAndSettle(300ms);

    ASSERT_EQ(stack.count(), 1u);
    auto first = stack.at(0);
    // The connection was never stored with the phone, so the later offer's reset could not have
    // found it. The offer that built it has to notice the new generation and close it itself.
    EXPECT_TRUE(first->closed());
    EXPECT_FALSE(first->hasHandlers());
    EXPECT_FALSE(view(kPhone).hasPc);
    EXPECT_EQ(countContaining(events().lines(), R"("kind":"answer")"), 0u);
    EXPECT_EQ(countContaining(events().lines(), "对端 offer"), 0u);

    // The later offer was read at 300 ms on the fake clock, so its own settle runs out at 600 ms.
    clock.advanceAndSettle(300ms);
    ASSERT_EQ(stack.count(), 2u);
    auto second = stack.at(1);
    EXPECT_FALSE(second->closed());
    EXPECT_EQ(view(kPhone).pc, second);
    EXPECT_EQ(countContaining(events().lines(), R"("kind":"answer")"), 1u);
    EXPECT_EQ(events().count(answerLine(second->answerSdp(), kPhone)), 1u);
}

TEST_F(OfferTest, OfferSupersededWhileAnsweringEmitsNoAnswer) {
    // By the time the answer is being created the connection is already stored with the phone.
    // That is the difference from being superseded during creation: here the reset finds it and
    // closes it, and the earlier offer only has to refrain from sending its answer.
    stack.setAnswerHook([&](int index) {
        if (index == 0) offerLine(kPhone);
    });
    startOffer(kPhone);
    clock.advanceAndSettle(300ms);

    auto first = stack.at(0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->closed()) << "the later offer's reset closes the earlier connection";
    EXPECT_EQ(countContaining(events().lines(), R"("kind":"answer")"), 0u);
    EXPECT_EQ(countContaining(events().lines(), "应答已送出"), 0u);

    clock.advanceAndSettle(300ms);
    ASSERT_EQ(stack.count(), 2u);
    EXPECT_EQ(countContaining(events().lines(), R"("kind":"answer")"), 1u);
    EXPECT_EQ(events().count(answerLine(stack.at(1)->answerSdp(), kPhone)), 1u);
}

TEST_F(OfferTest, OfferSupersededOnceItsConnectionHasTheOfferLeavesPendingToTheLaterOne) {
    // The later offer, and a candidate behind it, come while the earlier offer is set as
    // its connection's remote description: the earlier connection is not yet stored.
    const std::string cand = "candidate:1 1 udp 2130706431 192.0.2.7 50000 typ host";
    // The order of the two calls matters: the later offer's reset comes first, so the candidate
    // lands in the list that belongs to the later offer. If the earlier offer emptied that list
    // after its remote description was set, the candidate would go to a connection about to be
    // closed and be lost to the later one.
    stack.setRemoteHook([&](int index) {
        if (index != 0) return;
        offerLine(kPhone);
        handleCandidate(cand, kPhone);
    });
    startOffer(kPhone);
    clock.advanceAndSettle(300ms);

    ASSERT_EQ(stack.count(), 1u);
    auto first = stack.at(0);
    EXPECT_TRUE(first->closed());
    EXPECT_TRUE(first->candidatesOffered().empty());
    EXPECT_FALSE(view(kPhone).hasPc);
    EXPECT_EQ(view(kPhone).pending, Lines{cand}) << "left for the later offer";
    // It had got as far as logging the offer and its remote description, and stops there.
    const auto lines = events().lines();
    EXPECT_EQ(countContaining(lines, "对端 offer"), 1u);
    EXPECT_EQ(countContaining(lines, "录入完成"), 1u);
    EXPECT_EQ(countContaining(lines, "补入拆建期候选"), 0u);
    EXPECT_EQ(countContaining(lines, R"("kind":"answer")"), 0u);

    clock.advanceAndSettle(300ms);
    ASSERT_EQ(stack.count(), 2u);
    auto second = stack.at(1);
    // The candidate outlived the discarded connection and reached the one that answers, and it is
    // counted there as a candidate that had been waiting.
    EXPECT_EQ(second->candidatesAccepted(), Lines{cand});
    EXPECT_EQ(events().count(logLine("🕳️ 补入拆建期候选 1 个")), 1u);
    EXPECT_EQ(countContaining(events().lines(), R"("kind":"answer")"), 1u);
    EXPECT_EQ(events().count(answerLine(second->answerSdp(), kPhone)), 1u);
}

// Each case breaks one step of the answering sequence, in the order the steps run. The failure
// must be the last thing logged, which shows that no later step was tried.
TEST_F(OfferTest, FailedStepIsLoggedAndEndsTheOffer) {
    struct Case {
        const char* name;
        std::function<void(FakeStack&)> arrange;
        std::string expectedLog;
        // Whether the phone still has a connection after the failure. When creation fails there is
        // none to store; after the three later failures the connection stays with the phone, even
        // if its remote description was refused.
        bool pcKept;
    };
    const std::vector<Case> cases = {
        {"create", [](FakeStack& s) { s.failNextCreate("no sockets"); },
         "❌ 建 PeerConnection 失败：no sockets", false},
        {"remote", [](FakeStack& s) { s.setFailures({.remoteDescription = "no ice-ufrag"}); },
         "❌ 录入对端描述失败：no ice-ufrag", true},
        {"answer", [](FakeStack& s) { s.setFailures({.createAnswer = "no certificate"}); },
         "❌ 生成应答失败：no certificate", true},
        {"local", [](FakeStack& s) { s.setFailures({.localDescription = "gatherer down"}); },
         "❌ 写入本端描述失败：gatherer down", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh phone per case keeps a connection or generation left by the previous failure
        // from affecting the next one.
        const std::string phone = "case" + std::to_string(n++) + "-phone";
        events().clear();
        c.arrange(stack);
        startOffer(phone);
        // Sent during the settle, so it waits in the pending list. This gives the final check
        // something to prove: the list ends up empty in all four cases, including the one where no
        // connection was created to receive it.
        handleCandidate("candidate:1 1 udp 2130706431 192.0.2.7 50000 typ host", phone);
        clock.advanceAndSettle(300ms);
        // Clears the failures that were set, so that they don't carry over into the next case.
        stack.setFailures({});

        const auto lines = events().lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), logLine(c.expectedLog));
        EXPECT_EQ(countContaining(lines, R"("kind":"answer")"), 0u);
        EXPECT_EQ(countContaining(lines, "应答已送出"), 0u);
        const auto v = view(phone);
        EXPECT_EQ(v.hasPc, c.pcKept);
        EXPECT_TRUE(v.pending.empty()) << "the taken candidates are not put back";
    }
}

TEST_F(OfferTest, OfferLogMasksTheIcePasswordAndCountsTheWholeOffer) {
    std::string sdp = "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:s3cretPassw0rdValue1234567\r\n";
    sdp += std::string(400, 'x');
    startOffer(kPhone, sdp);
    clock.advanceAndSettle(300ms);
    // The first 61 bytes are 5 for the version line, 18 for the ufrag line, 10 for the password
    // attribute, 26 for its value and 2 for the line end. That leaves 300 - 61 = 239 of the 400
    // filler bytes in the excerpt, while the logged size is that of the whole offer, 461 bytes.
    const std::string expected = "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:" + std::string(26, '*') +
                                 "\r\n" + std::string(300 - 61, 'x');
    EXPECT_EQ(events().count(logLine("🕳️ 对端 offer（" + std::to_string(sdp.size()) +
                                     "B）: " + expected)),
              1u);
    EXPECT_EQ(countContaining(events().lines(), "s3cret"), 0u);
    EXPECT_EQ(stack.last()->remoteSdp(), sdp) << "the stack gets the offer unmasked";
}

// The cut is made by bytes of the original offer, while the mask writes one star per character.
// With 285 bytes of padding the attribute ends at byte 295, so five bytes of the value remain and
// become five stars. With 290 the attribute ends exactly at 300 and no star follows. The two-byte
// character in the UTF-8 case yields one star, so an excerpt can be shorter than the bytes it
// covers. The padded cases also show that the attribute is masked when it doesn't start a line.
TEST(OfferLogExcerpt, ShowsThe300FirstBytesWithPasswordsMasked) {
    const std::string pad290(290, 'p');
    const std::string pad285(285, 'p');
    const std::string pad295(295, 'p');
    struct Case {
        const char* name;
        std::string sdp;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"short, no password", "v=0\r\ns=-\r\n", "v=0\r\ns=-\r\n"},
        {"password masked to its line end", "a=ice-pwd:abc\r\nb=1", "a=ice-pwd:***\r\nb=1"},
        {"LF line ends", "a=ice-pwd:abcd\nb=1", "a=ice-pwd:****\nb=1"},
        {"session and media passwords", "a=ice-pwd:ab\r\nm=x\r\na=ice-pwd:cde\r\n",
         "a=ice-pwd:**\r\nm=x\r\na=ice-pwd:***\r\n"},
        {"one star per character", "a=ice-pwd:\xC3\xA9z\r\n", "a=ice-pwd:**\r\n"},
        {"broken character keeps the line end", "a=ice-pwd:\xE0\r\nb=1", "a=ice-pwd:*\r\nb=1"},
        {"stray bytes one star each", "a=ice-pwd:\x80\xFF\n", "a=ice-pwd:**\n"},
        {"value cut at byte 300", pad285 + "a=ice-pwd:abcdefghij", pad285 + "a=ice-pwd:*****"},
        {"value starts past the cut", pad290 + "a=ice-pwd:abc", pad290 + "a=ice-pwd:"},
        {"attribute itself cut", pad295 + "a=ice-pwd:abc", pad295 + "a=ice"},
        {"password past byte 300 unseen", std::string(300, 'q') + "a=ice-pwd:abc",
         std::string(300, 'q')},
        {"empty offer", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(offerLogExcerpt(c.sdp), c.expected);
    }
}

using CandidateTest = BridgeTest;

TEST_F(CandidateTest, CandidatesDuringTheSettleAreCountedAndAddedAfterTheOffer) {
    const Lines sent = {"candidate:1 1 udp 2130706431 192.0.2.7 50000 typ host",
                        "a=candidate:2 1 udp 2130706431 192.0.2.8 50001 typ host",
                        "candidate:3 1 udp 2130706431 192.0.2.9 50002 typ host"};
    startOffer(kPhone);
    for (const auto& c : sent) handleCandidate(c, kPhone);
    EXPECT_EQ(view(kPhone).pending, sent);
    EXPECT_EQ(events().lines().size(), 1u) << "pending candidates are held silently";

    clock.advanceAndSettle(300ms);
    auto pc = stack.last();
    ASSERT_TRUE(pc);
    EXPECT_EQ(pc->candidatesOffered(), sent);
    EXPECT_EQ(pc->candidatesAccepted(), (Lines{sent[0], sent[2]}));
    EXPECT_TRUE(view(kPhone).pending.empty());

    const auto remoteSet =
        events().indexOf(logLine("🕳️ 录入完成，远端描述类型=offer"));
    const auto counted = events().indexOf(logLine("🕳️ 补入拆建期候选 3 个"));
    const auto answered = events().indexOf(answerLine(pc->answerSdp(), kPhone));
    // These are optional positions; all must be present before they are dereferenced below.
    ASSERT_TRUE(remoteSet && counted && answered);
    // Candidates may be added only once the remote description is set, and the waiting ones go in
    // before the answer leaves.
    EXPECT_LT(*remoteSet, *counted);
    EXPECT_LT(*counted, *answered);
}

TEST_F(CandidateTest, CandidateForAPhoneThatNeverOfferedIsIgnored) {
    handleCandidate("candidate:1 1 udp 2130706431 192.0.2.7 50000 typ host", "ghost-phone");
    EXPECT_TRUE(events().lines().empty());
    // The lookup must not create an entry as a side effect, or stray candidates would fill the
    // table with phones that never made an offer.
    EXPECT_FALSE(view("ghost-phone").exists);
}

TEST_F(CandidateTest, CandidateOfAConnectedPhoneGoesStraightToItsConnection) {
    auto pc = answer(kPhone);
    events().clear();
    // The second, third and fourth texts are malformed, one of them empty. They are passed on
    // unfiltered, because judging a candidate is left to the stack, and a refusal isn't logged.
    const Lines sent = {"candidate:1 1 udp 2130706431 192.0.2.7 50000 typ host",
                        "1 1 udp 2130706431 192.0.2.8 50001 typ host", "", "a=candidate:bad"};
    for (const auto& c : sent) handleCandidate(c, kPhone);
    EXPECT_EQ(pc->candidatesOffered(), sent);
    EXPECT_TRUE(view(kPhone).pending.empty());
    EXPECT_TRUE(events().lines().empty()) << "nothing is said about remote candidates";
}

TEST_F(CandidateTest, CandidateWrittenAnywhereAfterTheOfferLineReachesItsConnection) {
    // Where in the offer's handling the candidate line is read, and whether it waits in
    // `pending` (and is counted) or finds the stored connection.
    enum class At { BehindTheOfferLine, Settle, Creation, RemoteDescription, Answer };
    struct Case {
        const char* name;
        At at;
        bool counted;
    };
    const std::vector<Case> cases = {
        {"right behind the offer line", At::BehindTheOfferLine, true},
        {"during the settle", At::Settle, true},
        {"while the connection is created", At::Creation, true},
        {"while the offer is set as remote description", At::RemoteDescription, true},
        {"while the answer is created", At::Answer, false},
    };
    const std::string cand = "candidate:1 1 udp 2130706431 192.0.2.7 50000 typ host";
    int n = 0;
    for (const auto& c : cases) {
        // A re-offer adds the risk that a candidate meant for the new connection goes to the old
        // one, so every moment is tried both with and without an earlier connection.
        for (const bool reoffer : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (reoffer ? ", re-offer" : ", first offer"));
            const std::string phone = "case" + std::to_string(n++) + "-phone";
            stack.setCreateHook(nullptr);
            auto old = reoffer ? answer(phone) : nullptr;
            events().clear();
            // The number the next connection will get. It is taken after the old connection has
            // been built, so the hooks skip that one and act on the connection under test.
            const int index = static_cast<int>(stack.count());
            // The phone and index are captured by value because the hooks stay installed after
            // this turn of the loop ends. The next turn may build its old connection while two of
            // them are still in place; they then compare against their own index and do nothing.
            auto at = [&, phone, index](At when) {
                return [&, phone, index, when](int i) {
                    if (i == index && c.at == when) handleCandidate(cand, phone);
                };
            };
            stack.setCreateHook(at(At::Creation));
            stack.setRemoteHook(at(At::RemoteDescription));
            stack.setAnswerHook(at(At::Answer));

            // As the command loop does: the offer line, then at once the next line.
            offerLine(phone);
            if (c.at == At::BehindTheOfferLine) handleCandidate(cand, phone);
            clock.waitIdle();
            if (c.at == At::Settle) handleCandidate(cand, phone);
            clock.advanceAndSettle(300ms);

            ASSERT_EQ(stack.count(), static_cast<std::size_t>(index + 1));
            auto pc = stack.last();
            EXPECT_EQ(pc->candidatesOffered(), Lines{cand}) << "handed over once, and taken";
            EXPECT_EQ(pc->candidatesAccepted(), Lines{cand});
            EXPECT_TRUE(view(phone).pending.empty());
            if (old) {
                // The reset done on reading the offer line has already detached the old
                // connection, so even the candidate right behind that line can't reach it.
                EXPECT_TRUE(old->candidatesOffered().empty());
            }
            // The count line appears when the candidate had to wait. While the answer is being
            // created the connection is already stored, so the candidate goes straight to it and
            // nothing is counted.
            EXPECT_EQ(events().count(logLine("🕳️ 补入拆建期候选 1 个")),
                      c.counted ? 1u : 0u);
            EXPECT_EQ(events().count(answerLine(pc->answerSdp(), phone)), 1u);
        }
    }
    stack.setCreateHook(nullptr);
    stack.setRemoteHook(nullptr);
    stack.setAnswerHook(nullptr);
}

TEST_F(CandidateTest, CandidatesAroundTheStoreAreAllAddedOnce) {
    // A stream of candidates, one line read at each step of the offer's handling: those
    // read before the connection is stored are added after the remote description, the
    // later ones go straight to it.
    auto cand = [](int i) {
        return "candidate:" + std::to_string(i) + " 1 udp 2130706431 192.0.2." + std::to_string(i) +
               " 5000" + std::to_string(i) + " typ host";
    };
    int next = 0;
    // Six calls in all: right behind the offer line, during the settle, at creation, at the remote
    // description, at the answer, and after everything is done. The first four find no stored
    // connection and wait, which gives the count of 4 checked below; the last two go directly to
    // the connection.
    auto feed = [&](int /*index*/) { handleCandidate(cand(next++), kPhone); };
    stack.setCreateHook(feed);
    stack.setRemoteHook(feed);
    stack.setAnswerHook(feed);
    offerLine(kPhone);
    feed(0);
    clock.waitIdle();
    feed(0);
    clock.advanceAndSettle(300ms);
    feed(0);

    auto pc = stack.last();
    ASSERT_TRUE(pc);
    Lines all;
    for (int i = 0; i < next; ++i) all.push_back(cand(i));
    ASSERT_EQ(all.size(), 6u);
    auto accepted = pc->candidatesAccepted();
    EXPECT_EQ(pc->candidatesOffered(), accepted) << "none was refused";
    // Both lists are sorted because what matters here is that none is lost or doubled, not the
    // order in which they arrive.
    std::sort(accepted.begin(), accepted.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(accepted, all);
    EXPECT_EQ(events().count(logLine("🕳️ 补入拆建期候选 4 个")), 1u);
    EXPECT_TRUE(view(kPhone).pending.empty());
}

TEST_F(CandidateTest, LocalCandidatesLeaveAsEventsAndGatheringEndIsLogged) {
    auto pc = answer(kPhone);
    events().clear();
    // Longer than 60 characters on purpose: the log line keeps the first 60, while the event must
    // carry the whole text, since the phone needs it intact.
    const std::string text =
        "candidate:3052040519 1 udp 2130706431 192.0.2.10 54321 typ host ufrag "
        "abcdefghijklmnop";
    pc->fireLocalCandidate(text);
    // An empty optional marks the end of gathering. It is logged, and no event is sent for it.
    pc->fireLocalCandidate(std::nullopt);
    EXPECT_EQ(
        events().lines(),
        (Lines{
            logLine("🕳️ 本端候选出: " + text.substr(0, 60)),
            R"({"candidate":"candidate:3052040519 1 udp 2130706431 192.0.2.10 54321 typ host ufrag abcdefghijklmnop","ev":"rtc","kind":"candidate","peer":"alpha-phone-1"})",
            logLine("🕳️ 本端候选收集完毕"),
        }));

    // A replaced connection's queued candidates are still passed on.
    answer(kPhone);
    events().clear();
    // The event names the phone and not the connection, so a candidate from the replaced
    // connection still leaves under the same peer.
    pc->fireLocalCandidate("candidate:1 1 udp 2130706431 192.0.2.11 5000 typ host");
    EXPECT_EQ(countContaining(events().lines(), R"("kind":"candidate")"), 1u);
}

using ChannelTest = BridgeTest;

TEST_F(ChannelTest, ChannelsAreFiledByTheirExactLabel) {
    struct Case {
        std::string label;
        Lines logs;
        bool frames, ctl, loxen;
    };
    // The position of a case decides its phone name, and the expected logs contain that number:
    // "ctl" is case1 and "loxen" is case2. Inserting or reordering cases means adjusting those
    // texts.
    const std::vector<Case> cases = {
        {"frames", {"🕳️ 数据通道注册：frames"}, true, false, false},
        {"ctl",
         {"🕳️ 数据通道注册：ctl",
          "🕳️ 控制通道已开（手机 case1-ph…）：操作指令走直连"},
         false,
         true,
         false},
        {"loxen",
         {"🕳️ 数据通道注册：loxen",
          "🕳️ 回声通道已开（手机 case2-ph…，rtctest 验收中）"},
         false,
         false,
         true},
        {"Frames",
         {"🕳️ 数据通道注册：Frames", "⚠️ 未知数据通道 Frames，忽略"},
         false,
         false,
         false},
        {"",
         {"🕳️ 数据通道注册：", "⚠️ 未知数据通道 ，忽略"},
         false,
         false,
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("label '" + c.label + "'");
        const std::string phone = "case" + std::to_string(n++) + "-phone";
        auto pc = answer(phone);
        events().clear();
        auto dc = pc->announce(c.label);
        Lines expected;
        for (const auto& t : c.logs) expected.push_back(logLine(t));
        EXPECT_EQ(events().lines(), expected);
        const auto v = view(phone);
        // Compares identity, so a case fails both when the channel is missing from its own slot
        // and when it turns up in another one.
        EXPECT_EQ(v.frames == dc, c.frames);
        EXPECT_EQ(v.ctl == dc, c.ctl);
        EXPECT_EQ(v.loxen == dc, c.loxen);
        // Even an unknown channel gets a message handler, one that discards what arrives. An open
        // handler is set for frames alone, because opening that channel is what reports the direct
        // link.
        EXPECT_TRUE(dc->hasMessageHandler());
        EXPECT_EQ(dc->hasOpenHandler(), c.frames);
    }
}

TEST_F(ChannelTest, LoxenEchoesEveryMessageAsBinary) {
    Phone phone = connect(kPhone);
    events().clear();
    // The last message has an explicit length because it begins with a zero byte, which would
    // otherwise end the string at once. Text and empty messages are included since both must come
    // back, and both come back as binary.
    const std::vector<FakeDataChannel::Sent> in = {
        {"hello", false}, {"", false}, {"", true}, {std::string("\x00\xff\x01", 3), true}};
    std::vector<FakeDataChannel::Sent> expected;
    for (const auto& m : in) {
        phone.loxen->deliver(m.bytes, m.binary);
        expected.push_back({m.bytes, true});
    }
    EXPECT_EQ(phone.loxen->sent(), expected);
    EXPECT_TRUE(events().lines().empty());
}

TEST_F(ChannelTest, MessagesOnAnUnknownChannelAreDropped) {
    auto pc = answer(kPhone);
    auto other = pc->announce("Frames");
    events().clear();
    other->deliver(R"({"x":1})");
    other->deliver("hello", true);
    EXPECT_TRUE(other->sent().empty());
    EXPECT_TRUE(events().lines().empty());
}

TEST_F(ChannelTest, SecondCtlChannelIsFiledAndBothStillRelay) {
    auto pc = answer(kPhone);
    auto first = pc->announce("ctl");
    auto second = pc->announce("ctl");
    // The slot holds the newest channel, but each channel relays through its own handler. The
    // first one therefore keeps working after it has lost its place in the slot.
    EXPECT_EQ(view(kPhone).ctl, second);
    events().clear();
    first->deliver(R"({"from":"first"})");
    second->deliver(R"({"from":"second"})");
    EXPECT_EQ(events().lines(), (Lines{R"({"data":{"from":"first"},"ev":"input"})",
                                       R"({"data":{"from":"second"},"ev":"input"})"}));
}

using LinkWatchTest = BridgeTest;

// The short ID is written into these three texts, so they fit kPhone and no other phone.
const std::string kOpenLog =
    "🕳️✅ P2P 直连已开（手机 alpha-ph…）：画面走直连，云端零流量";
const std::string kFallLog = "🔌 直连断开（手机 alpha-ph…）：画面自动回落云端省流档，等手机自动重连";
const std::string kGraceLog =
    "⚠️ 直连暂断 5 秒未缓过来（手机 alpha-ph…），判回落";

TEST_F(LinkWatchTest, FramesOpenReportsTheLinkAndStartsTheTickerOnce) {
    auto pc = answer(kPhone);
    auto frames = pc->announce("frames");
    events().clear();
    const auto threadsBefore = clock.spawned();
    frames->open();
    clock.waitIdle();
    EXPECT_EQ(
        events().lines(),
        (Lines{logLine(kOpenLog), R"({"active":true,"ev":"p2p_state","phone":"alpha-phone-1"})",
               R"({"data":{"phone":"alpha-ph"},"ev":"telemetry","kind":"p2p_agent_open"})"}));
    // The offer's thread was started before the baseline was taken, so the one extra thread can
    // only come from the channel opening. It is also the single sleeper, as the offer has
    // finished.
    EXPECT_EQ(clock.spawned(), threadsBefore + 1) << "the watch ticker";
    EXPECT_EQ(clock.sleepers(), 1u);

    connect("bravo-phone-2");
    EXPECT_EQ(clock.spawned(), threadsBefore + 2) << "one offer thread, no second ticker";
}

// Both states end the link without the five-second grace that a disconnect gets. The state name
// appears in the ICE log line and in the telemetry, and the same phone is connected anew for the
// second state, which must report again in full.
TEST_F(LinkWatchTest, FailedOrClosedFallsBackAtOnce) {
    for (IceState s : {IceState::Failed, IceState::Closed}) {
        const std::string name = rtc::iceStateName(s);
        SCOPED_TRACE(name);
        Phone phone = connect(kPhone);
        events().clear();
        phone.pc->fireIceState(s);
        EXPECT_EQ(
            events().lines(),
            (Lines{logLine("🕳️ ICE 状态（alpha-ph…）：" + name), logLine(kFallLog),
                   R"({"active":false,"ev":"p2p_state","phone":"alpha-phone-1"})",
                   R"({"data":{"phone":"alpha-ph","state":")" + name +
                       R"("},"ev":"telemetry","kind":"p2p_agent_fall"})"}));
        const auto v = view(kPhone);
        EXPECT_TRUE(v.fallen);
        EXPECT_FALSE(v.frames);
        EXPECT_FALSE(v.ctl);
        EXPECT_TRUE(v.loxen) << "the echo channel survives a fallback";
        EXPECT_FALSE(phone.pc->closed()) << "a fallback closes nothing";

        // The loss is reported once.
        events().clear();
        // The phone is already marked as fallen and its frames channel is gone, so a second call
        // has nothing left to report.
        markFallen(kPhone, "failed");
        EXPECT_TRUE(events().lines().empty());
    }
}

TEST_F(LinkWatchTest, LossBeforeTheFramesChannelOpenedIsSilent) {
    auto pc = answer(kPhone);
    events().clear();
    pc->fireIceState(IceState::Failed);
    EXPECT_EQ(events().lines(), Lines{logLine("🕳️ ICE 状态（alpha-ph…）：failed")});
    // The loss is recorded although it isn't announced: the cloud was never told that a direct
    // link was active, so there is nothing to take back.
    EXPECT_TRUE(view(kPhone).fallen);

    // A new frames channel clears it again.
    auto frames = answer(kPhone)->announce("frames");
    EXPECT_FALSE(view(kPhone).fallen);
}

TEST_F(LinkWatchTest, ConcurrentFallbacksReportOnce) {
    connect(kPhone);
    for (int round = 0; round < 200; ++round) {
        auto frames = std::make_shared<FakeDataChannel>("frames");
        {
            // Re-arms the phone by hand for each round, under the lock that guards the peer table,
            // instead of going through a whole offer. The pointer from the lookup is used only
            // while that lock is held.
            std::lock_guard<std::mutex> lock(peersMu);
            Peer* p = findPeer(kPhone);
            p->dcFrames = frames;
            p->fallen = false;
        }
        ::rtc::testing::Latch start(2);
        auto fall = [&](const char* state) {
            start.arrive_and_wait();
            markFallen(kPhone, state);
        };
        std::thread a(fall, "failed");
        std::thread b(fall, "disconnected");
        a.join();
        b.join();
        // The event log isn't cleared between rounds, so the expected total grows by one each
        // time. Both threads are joined before the assertions, because leaving the test with a
        // joinable thread would terminate the program.
        ASSERT_EQ(events().containing("🔌").size(), static_cast<std::size_t>(round + 1));
        ASSERT_EQ(events().containing(R"("active":false)").size(),
                  static_cast<std::size_t>(round + 1));
    }
}

TEST_F(LinkWatchTest, GraceTimerWaitsOnAThreadOfItsOwn) {
    Phone phone = connect(kPhone);
    events().clear();
    const auto threadsBefore = clock.spawned();
    phone.pc->fireIceState(IceState::Disconnected);
    // The report returned at once; the wait sits on a new thread.
    EXPECT_EQ(clock.spawned(), threadsBefore + 1);
    clock.waitIdle();
    EXPECT_EQ(clock.sleepers(), 2u) << "the ticker and the grace timer";
    EXPECT_EQ(events().lines(),
              Lines{logLine("🕳️ ICE 状态（alpha-ph…）：disconnected")});

    // 4999 ms plus 1 ms shows that the grace ends at five seconds and not a moment earlier.
    clock.advanceAndSettle(4999ms);
    EXPECT_EQ(events().lines().size(), 1u);
    clock.advanceAndSettle(1ms);
    EXPECT_EQ(
        events().lines(),
        (Lines{
            logLine("🕳️ ICE 状态（alpha-ph…）：disconnected"), logLine(kGraceLog),
            logLine(kFallLog), R"({"active":false,"ev":"p2p_state","phone":"alpha-phone-1"})",
            R"({"data":{"phone":"alpha-ph","state":"disconnected"},"ev":"telemetry","kind":"p2p_agent_fall"})"}));
}

TEST_F(LinkWatchTest, GraceTimerJudgesTheStateAtItsOwnFiringTime) {
    struct Report {
        // Measured from the start of the case, not from the previous report; the loop below turns
        // it into a step.
        std::chrono::milliseconds at;
        IceState state;
    };
    struct Case {
        const char* name;
        std::vector<Report> reports;
        std::size_t warnings;
        std::size_t falls;
        std::string fallState;
    };
    using D = std::chrono::milliseconds;
    const std::vector<Case> cases = {
        {"back within 5 s",
         {{D(0), IceState::Disconnected}, {D(4000), IceState::Connected}},
         0,
         0,
         ""},
        {"silent for good", {{D(0), IceState::Disconnected}}, 1, 1, "disconnected"},
        // The first timer finds the link down again and falls back; the second one still
        // warns, and reports nothing.
        {"down, up, down again",
         {{D(0), IceState::Disconnected},
          {D(1000), IceState::Connected},
          {D(3000), IceState::Disconnected}},
         2,
         1,
         "disconnected"},
        {"flapped but up at firing",
         {{D(0), IceState::Disconnected},
          {D(1000), IceState::Connected},
          {D(2000), IceState::Disconnected},
          {D(3000), IceState::Connected}},
         0,
         0,
         ""},
        // "failed" reports at once; the timer then sees "failed", warns, and adds nothing.
        {"failed within the grace",
         {{D(0), IceState::Disconnected}, {D(3000), IceState::Failed}},
         1,
         1,
         "failed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string phone = "case" + std::to_string(n++) + "-phone";
        Phone p = connect(phone);
        events().clear();
        D now(0);
        for (const auto& r : c.reports) {
            // For reports at 0, 1000 and 3000 the steps are 0, 1000 and 2000.
            clock.advanceAndSettle(r.at - now);
            now = r.at;
            p.pc->fireIceState(r.state);
            clock.waitIdle();
        }
        // Runs the case on to 20 s. The latest disconnect in the table is at 3000, so its timer
        // fires at 8000 and no grace timer is left over for the next case.
        clock.advanceAndSettle(D(20000) - now);
        const auto lines = events().lines();
        EXPECT_EQ(countContaining(lines, "直连暂断 5 秒未缓过来"), c.warnings);
        EXPECT_EQ(countContaining(lines, "🔌"), c.falls);
        EXPECT_EQ(countContaining(lines, R"("active":false)"), c.falls);
        if (c.falls > 0) {
            EXPECT_EQ(countContaining(lines, R"("state":")" + c.fallState + R"(")"), 1u);
        }
        EXPECT_EQ(view(phone).fallen, c.falls > 0);
    }
}

TEST_F(LinkWatchTest, GraceTimerJudgesThePhonesCurrentConnection) {
    Phone old = connect(kPhone);
    old.pc->fireIceState(IceState::Disconnected);
    clock.advanceAndSettle(1000ms);
    // The old timer fires at five seconds, long after this connection has taken over. It looks up
    // the phone's connection at that moment and finds one that isn't down, so the loss of the old
    // connection isn't held against the new one.
    auto fresh = answer(kPhone);  // state "new" when the old timer fires
    events().clear();
    clock.advanceAndSettle(10s);
    EXPECT_TRUE(events().lines().empty());
    EXPECT_FALSE(view(kPhone).fallen);
}

TEST_F(LinkWatchTest, ReportsOfAReplacedConnectionActOnNothing) {
    Phone old = connect(kPhone);
    Phone current = connect(kPhone);
    ASSERT_TRUE(old.pc->closed());
    events().clear();
    const auto threadsBefore = clock.spawned();

    // A replaced connection may still deliver state reports. Acting on them would mark the phone
    // as fallen and drop the channels of the connection that is working now.
    old.pc->fireIceState(IceState::Disconnected);
    old.pc->fireIceState(IceState::Failed);
    old.pc->fireIceState(IceState::Closed);
    clock.advanceAndSettle(10s);
    // Still logged, but no timer, no fallback.
    EXPECT_EQ(events().lines(),
              (Lines{logLine("🕳️ ICE 状态（alpha-ph…）：disconnected"),
                     logLine("🕳️ ICE 状态（alpha-ph…）：failed"),
                     logLine("🕳️ ICE 状态（alpha-ph…）：closed")}));
    EXPECT_EQ(clock.spawned(), threadsBefore);

    // Late channel announcements and opens of the old connection file and say nothing.
    events().clear();
    // Announcements from the replaced connection don't even produce the registration line. If they
    // were filed, they would overwrite the live channels in the phone's slots.
    auto lateFrames = old.pc->announce("frames");
    auto lateCtl = old.pc->announce("ctl");
    old.frames->open();
    lateFrames->open();
    EXPECT_TRUE(events().lines().empty());
    const auto v = view(kPhone);
    EXPECT_EQ(v.frames, current.frames);
    EXPECT_EQ(v.ctl, current.ctl);
    EXPECT_FALSE(v.fallen);
}

TEST_F(LinkWatchTest, QuotaStopWrittenAfterAnOfferLineHolds) {
    connect(kPhone);
    offerLine(kPhone);
    // The reset of the quota flag belongs to reading the offer line, not to the thread that
    // answers later. If that thread did it, the stop written here would be undone 300 ms
    // afterwards and frames would flow despite the quota.
    handleQuota(kPhone, true);  // the line after the offer finds the reset done
    clock.waitIdle();
    clock.advanceAndSettle(300ms);
    // The phone is put together by hand because connecting it the usual way would send another
    // offer, and that offer's reset would lift the stop under test.
    Phone again;
    again.pc = stack.last();
    again.pc->fireIceState(IceState::Connected);
    again.frames = again.pc->announce("frames");
    again.frames->open();
    EXPECT_FALSE(view(kPhone).framesEnabled);
    handleFrame("1");
    EXPECT_TRUE(again.frames->sent().empty());
    handleQuota(kPhone, false);
    handleFrame("2");
    // Frame "1" is absent: frames that arrive during a stop are dropped, not kept for later. The
    // one that follows the release goes out as a text message.
    EXPECT_EQ(again.frames->sent(), (std::vector<FakeDataChannel::Sent>{{"2", false}}));
}

TEST_F(LinkWatchTest, NewOfferResetsTheQuotaStop) {
    connect(kPhone);
    handleQuota(kPhone, true);
    EXPECT_FALSE(view(kPhone).framesEnabled);
    startOffer(kPhone);
    // The clock hasn't moved since the offer, so the stop is lifted at once and not when the
    // settle ends. The generation is 2 because connecting the phone took the first offer.
    EXPECT_TRUE(view(kPhone).framesEnabled);
    EXPECT_EQ(view(kPhone).gen, 2);
}

}  // namespace
}  // namespace bridge::testing
