// DTLS 1.2 (RFC 6347) over the ICE transport, as WebRTC uses it (RFC 8827, RFC 8842):
// a sans-IO engine around OpenSSL. It owns no socket, thread or timer: the connection's
// owner thread feeds it datagrams and the time, and takes out datagrams to send, events
// and the next deadline. Not thread-safe; one owner calls everything.
//
// OpenSSL keeps its own retransmission timer on the wall clock; pollTimeout() translates
// it onto the caller's clock. The handshake cap is ours and runs on the caller's clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/certificate.h"
#include "rtc/packet_queue.h"
#include "rtc/result.h"
#include "rtc/sdp.h"

namespace rtc {

// Our DTLS datagrams stay below this size (OpenSSL is told, not asked: path-MTU queries
// are off), leaving room for IPv6 + UDP headers and TURN-less tunnels on 1280-byte links.
constexpr size_t kDtlsMtu = 1200;
// OpenSSL retransmits forever with a doubling timer; we give up on a handshake after this.
constexpr std::chrono::seconds kDtlsHandshakeTimeout{30};
// Offered in this order (RFC 7714, RFC 5764), although no media ever flows.
inline constexpr const char* kSrtpProfiles =
    "SRTP_AEAD_AES_256_GCM:SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";

enum class DtlsRole : uint8_t { Client, Server };

enum class DtlsState : uint8_t {
    New,         // created, not started
    Connecting,  // handshake running
    Connected,   // handshake done and the phone's certificate matched a fingerprint
    Closed,      // closed by us or by the phone's close_notify
    Failed,      // handshake or record-layer failure; see error()
};
const char* dtlsStateName(DtlsState s);

struct DtlsEvent {
    enum class Type : uint8_t {
        Connected,        // the handshake completed and the peer is the offer's
        ApplicationData,  // `data` holds one record's plaintext
        Closed,           // the phone sent close_notify
        Failed,           // `data` holds the error text
    };
    Type type;
    std::string data;
};

class DtlsEngine {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    struct Config {
        DtlsRole role = DtlsRole::Client;
        std::shared_ptr<const Certificate> certificate;
        // The offer's fingerprints: the phone's certificate must match one of them.
        std::vector<Fingerprint> remoteFingerprints;
        size_t mtu = kDtlsMtu;
        std::chrono::milliseconds handshakeTimeout = kDtlsHandshakeTimeout;
    };

    static Result<std::unique_ptr<DtlsEngine>> create(Config config);
    ~DtlsEngine();
    DtlsEngine(const DtlsEngine&) = delete;
    DtlsEngine& operator=(const DtlsEngine&) = delete;

    // Starts the handshake; a client sends its ClientHello. Called once.
    void start(TimePoint now);
    // One datagram from the phone (a server that has not started starts here).
    void handleDatagram(TimePoint now, std::string_view datagram);
    // Retransmits a lost flight when due; fails a handshake past its cap.
    void handleTimeout(TimePoint now);
    // When handleTimeout is next due; none when no timer runs.
    std::optional<TimePoint> pollTimeout() const;
    // The next datagram to send, one OpenSSL write each.
    std::optional<std::string> pollTransmit();
    // Every datagram to send, oldest first, without a copy: f(std::string_view) each, the
    // view valid during its call only.
    template <class F>
    void drainTransmit(F&& f) {
        while (!outbox_.empty()) {
            f(outbox_.front());
            outbox_.pop();
        }
    }
    std::optional<DtlsEvent> pollEvent();
    // Every event, in order, without copying application data: f(DtlsEvent::Type,
    // std::string_view data) each, the view valid during its call only. f must not hand
    // this engine datagrams (their plaintext would go where the view points).
    template <class F>
    void drainEvents(F&& f) {
        while (!events_.empty()) {
            DtlsEvent e = std::move(events_.front());
            events_.pop_front();
            if (e.type == DtlsEvent::Type::ApplicationData) {
                f(e.type, appData_.front());
                appData_.pop();
            } else {
                f(e.type, std::string_view(e.data));
            }
        }
    }

    // Encrypts one message into one record (at most 16384 bytes, RFC 6347 4.1.1).
    Status send(std::string_view data);
    // Sends close_notify when connected; afterwards nothing is sent or delivered.
    void close();

    DtlsState state() const { return state_; }
    const std::string& error() const { return error_; }
    // After the handshake: the negotiated SRTP profile name and whether the extended
    // master secret (RFC 7627) is in use.
    std::string srtpProfile() const;
    bool extendedMasterSecret() const;

  private:
    struct Bio;
    explicit DtlsEngine(Config config);
    Status init();
    void advance(TimePoint now);
    void continueHandshake();
    void readApplicationData();
    void fail(std::string error);
    bool peerMatches(X509* cert) const;
    static int verifyCallback(int preverifyOk, X509_STORE_CTX* ctx);

    Config config_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    DtlsState state_ = DtlsState::New;
    std::string error_;
    std::optional<TimePoint> handshakeDeadline_;
    TimePoint lastNow_{};
    PacketQueue inbox_;
    std::string filtered_;  // handleDatagram's scratch
    PacketQueue outbox_;
    std::deque<DtlsEvent> events_;
    PacketQueue appData_;  // the plaintext of each ApplicationData event, in order
    bool peerRejected_ = false;
};

}  // namespace rtc
