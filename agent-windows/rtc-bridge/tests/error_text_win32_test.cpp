// Under Windows (wine here): a Winsock failure's error value carries the system's text in
// UTF-8, and a code the system has no text for falls back to its number.
#include <gtest/gtest.h>

#include <string>

#include "platform/error_text.h"
#include "rtc/net.h"

namespace rtc::net {
namespace {

TEST(SystemErrorTextWin32, UnknownCodeFallsBackToItsNumber) {
    // No system message table holds this code.
    EXPECT_EQ(platform::systemErrorText(0x2FFFFFFFu), "error 805306367");
}

TEST(SystemErrorTextWin32, FailedBindCarriesTheWinsockText) {
    auto first = UdpSocket::bind(SocketAddress(IpAddress::loopback(Family::V4), 0));
    ASSERT_TRUE(first) << first.message();
    auto at = first->localAddress();
    ASSERT_TRUE(at) << at.message();
    auto second = UdpSocket::bind(*at);
    ASSERT_FALSE(second);
    // WSAEADDRINUSE, with its text between the call and the code.
    const std::string prefix = "bind " + at->toString() + ": ";
    const std::string message = second.message();
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_EQ(message.substr(message.size() - 8), " (10048)") << message;
    EXPECT_EQ(message, prefix + platform::systemErrorText(10048));
    EXPECT_NE(platform::systemErrorText(10048), "error 10048");
}

}  // namespace
}  // namespace rtc::net
