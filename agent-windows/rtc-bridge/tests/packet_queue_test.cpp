#include "rtc/packet_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace rtc {
namespace {

std::string packet(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// Pushes and pops in the given pattern ('+' push, '-' pop) and checks every packet comes
// out whole and in order against a plain deque of copies, across refills of the reused
// buffer and across the release of an oversized one.
void checkAgainstDeque(const std::string& steps, std::size_t size) {
    PacketQueue q;
    std::deque<std::string> expect;
    char seed = 1;
    for (char step : steps) {
        if (step == '+') {
            // Sizes vary (0 included) so that offsets do not line up between rounds.
            const std::string p = packet((size * seed) % (size + 1), seed);
            q.push(p);
            expect.push_back(p);
            ++seed;
        } else {
            ASSERT_FALSE(q.empty());
            EXPECT_EQ(q.front(), expect.front());
            q.pop();
            expect.pop_front();
        }
        ASSERT_EQ(q.size(), expect.size());
        ASSERT_EQ(q.empty(), expect.empty());
        if (!expect.empty()) {
            EXPECT_EQ(q.front(), expect.front());
        }
    }
}

TEST(PacketQueue, PacketsComeOutWholeAndInOrderAcrossReuse) {
    struct Case {
        const char* steps;
        std::size_t size;
    };
    const Case cases[] = {
        {"+-", 1200},
        {"++--+-+++---", 1200},    // drains to empty, then reuses the buffer
        {"+++-+-+--+--", 1},       // tiny and empty packets
        {"++++--++----", 100000},  // past kKeepBytes: the buffer is released on draining
        {"+-+-+-+-+-", 300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        checkAgainstDeque(c.steps, c.size);
    }
}

TEST(PacketQueue, SwapHandsOverThePacketsAndKeepsBothQueuesUsable) {
    PacketQueue producer, consumer;
    producer.push("one");
    producer.push("two");
    consumer.swap(producer);
    EXPECT_TRUE(producer.empty());
    producer.push("three");  // into the buffer the consumer left behind
    ASSERT_EQ(consumer.size(), 2u);
    EXPECT_EQ(consumer.front(), "one");
    consumer.pop();
    EXPECT_EQ(consumer.front(), "two");
    consumer.pop();
    EXPECT_TRUE(consumer.empty());
    consumer.swap(producer);
    ASSERT_EQ(consumer.size(), 1u);
    EXPECT_EQ(consumer.front(), "three");
}

}  // namespace
}  // namespace rtc
