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
    // WSAEADDRINUSE, with the system's text after the call. wine has no texts for
    // Winsock's codes (Windows has: "Only one usage of each socket address ..."), so
    // there the text is the fallback; the system's texts themselves are shown by
    // SystemErrorText.KnownCodeIsOneLineOfUtf8WithTheCode.
    const std::string prefix = "bind " + at->toString() + ": ";
    const std::string message = second.message();
    EXPECT_EQ(message, prefix + platform::systemErrorText(10048));
    EXPECT_EQ(message.substr(message.size() - 5), "10048") << message;
}

}  // namespace
}  // namespace rtc::net
