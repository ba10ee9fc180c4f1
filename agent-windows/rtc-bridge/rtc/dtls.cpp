#include "rtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>

namespace rtc {
namespace {

// RFC 6347 4.1.1: no record carries more than 2^14 bytes of plaintext.
constexpr size_t kMaxRecordPlaintext = 16384;

std::string takeOpensslErrors() {
    std::string out;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

// Sealed records shorter than this are dropped before OpenSSL sees them: OpenSSL 3.0
// treats such a record as fatal (and says nothing about it), where DTLS drops bad records
// (RFC 6347 4.1.2.7); one forged datagram must not end a connection. AES-GCM records carry
// an 8-byte explicit nonce and a 16-byte tag; ChaCha20-Poly1305 the tag alone (RFC 7905).
constexpr size_t kMinSealedGcm = 24;
constexpr size_t kMinSealedChaCha = 16;
constexpr size_t kRecordHeader = 13;

// Only AEAD suites with forward secrecy, which every WebRTC peer offers; with them the
// smallest well-formed sealed record is known (see above).
constexpr const char* kCipherSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

// Appends to `out` the datagram without its sealed (epoch > 0) records shorter than
// `minSealed`. A header that runs past the end is left for OpenSSL to discard.
void appendWithoutRunts(std::string_view d, size_t minSealed, std::string& out) {
    size_t i = 0;
    while (i + kRecordHeader <= d.size()) {
        const auto byte = [&](size_t k) { return static_cast<uint8_t>(d[i + k]); };
        const size_t epoch = size_t{byte(3)} << 8 | byte(4);
        const size_t length = size_t{byte(11)} << 8 | byte(12);
        if (i + kRecordHeader + length > d.size()) break;
        if (epoch == 0 || length >= minSealed) out.append(d.substr(i, kRecordHeader + length));
        i += kRecordHeader + length;
    }
    out.append(d.substr(i));
}

}  // namespace

// The engine's datagram BIO. OpenSSL's memory BIO is a byte stream: two datagrams queued
// in it read back as one, and a single bad datagram then takes its neighbour down with
// it. This BIO keeps datagram boundaries both ways: each read takes one datagram from the
// inbox, each write (one record) becomes one datagram in the outbox.
struct DtlsEngine::Bio {
    static BIO_METHOD* method() {
        static BIO_METHOD* m = [] {
            BIO_METHOD* bm =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "loxen dtls datagrams");
            BIO_meth_set_write(bm, &Bio::write);
            BIO_meth_set_read(bm, &Bio::read);
            BIO_meth_set_ctrl(bm, &Bio::ctrl);
            BIO_meth_set_create(bm, [](BIO* b) {
                BIO_set_init(b, 1);
                return 1;
            });
            return bm;
        }();
        return m;
    }

    static DtlsEngine* engine(BIO* b) { return static_cast<DtlsEngine*>(BIO_get_data(b)); }

    static int write(BIO* b, const char* data, int len) {
        BIO_clear_retry_flags(b);
        DtlsEngine* e = engine(b);
        if (!e || len < 0) return -1;
        e->outbox_.push(std::string_view(data, static_cast<size_t>(len)));
        return len;
    }

    static int read(BIO* b, char* out, int size) {
        BIO_clear_retry_flags(b);
        DtlsEngine* e = engine(b);
        if (!e || e->inbox_.empty()) {
            BIO_set_retry_read(b);
            return -1;
        }
        const std::string_view datagram = e->inbox_.front();
        // A datagram longer than OpenSSL's buffer cannot hold a valid record; its
        // truncated remains fail the record checks and are dropped.
        const size_t n = std::min(datagram.size(), static_cast<size_t>(std::max(size, 0)));
        std::memcpy(out, datagram.data(), n);
        e->inbox_.pop();
        return static_cast<int>(n);
    }

    static long ctrl(BIO* b, int cmd, long, void*) {
        DtlsEngine* e = engine(b);
        switch (cmd) {
            case BIO_CTRL_FLUSH:
                return 1;
            case BIO_CTRL_PENDING:
                return (e && !e->inbox_.empty()) ? static_cast<long>(e->inbox_.front().size()) : 0;
            case BIO_CTRL_WPENDING:
                return 0;
            case BIO_CTRL_DGRAM_QUERY_MTU:
            case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
                return 0;
            default:
                return 0;
        }
    }
};

const char* dtlsStateName(DtlsState s) {
    switch (s) {
        case DtlsState::New:
            return "new";
        case DtlsState::Connecting:
            return "connecting";
        case DtlsState::Connected:
            return "connected";
        case DtlsState::Closed:
            return "closed";
        case DtlsState::Failed:
            return "failed";
    }
    return "unknown";
}

Result<std::unique_ptr<DtlsEngine>> DtlsEngine::create(Config config) {
    if (!config.certificate) return Error{"DTLS needs a certificate"};
    std::unique_ptr<DtlsEngine> engine(new DtlsEngine(std::move(config)));
    if (Status s = engine->init(); !s) return Error{s.message()};
    return engine;
}

DtlsEngine::DtlsEngine(Config config) : config_(std::move(config)) {}

DtlsEngine::~DtlsEngine() {
    if (ssl_) {
        // The BIO points back at us; cut that before OpenSSL frees it.
        if (BIO* b = SSL_get_rbio(ssl_)) BIO_set_data(b, nullptr);
        SSL_free(ssl_);
    }
    SSL_CTX_free(ctx_);
}

Status DtlsEngine::init() {
    ERR_clear_error();
    ctx_ = SSL_CTX_new(DTLS_method());
    if (!ctx_) return Error{"SSL_CTX_new failed: " + takeOpensslErrors()};
    if (SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION) != 1) {
        return Error{"cannot limit DTLS to 1.2: " + takeOpensslErrors()};
    }
    if (SSL_CTX_use_certificate(ctx_, config_.certificate->x509()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, config_.certificate->privateKey()) != 1 ||
        SSL_CTX_check_private_key(ctx_) != 1) {
        return Error{"cannot use the DTLS certificate: " + takeOpensslErrors()};
    }
    // No certificate authority is consulted: the phone's self-signed certificate is
    // accepted here and bound to the offer by its fingerprint (RFC 8122, RFC 8827 6.5).
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       &DtlsEngine::verifyCallback);
    if (SSL_CTX_set_cipher_list(ctx_, kCipherSuites) != 1) {
        return Error{"cannot set the DTLS cipher suites: " + takeOpensslErrors()};
    }
    // Unlike most OpenSSL calls, this one returns 0 on success.
    if (SSL_CTX_set_tlsext_use_srtp(ctx_, kSrtpProfiles) != 0) {
        return Error{"cannot offer the SRTP profiles: " + takeOpensslErrors()};
    }
    // The MTU is ours to set (the BIO has no socket to ask); renegotiation has no use here.
    // The extended master secret (RFC 7627) is asked for by OpenSSL 3 unless
    // SSL_OP_NO_EXTENDED_MASTER_SECRET is set, and is not required of the peer.
    SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    SSL_CTX_clear_options(ctx_, SSL_OP_NO_EXTENDED_MASTER_SECRET);

    ssl_ = SSL_new(ctx_);
    if (!ssl_) return Error{"SSL_new failed: " + takeOpensslErrors()};
    SSL_set_app_data(ssl_, this);
    BIO* bio = BIO_new(Bio::method());
    if (!bio) return Error{"BIO_new failed: " + takeOpensslErrors()};
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);  // one reference serves both directions
    // Returns the MTU set, or 0 when it is below what DTLS can work with.
    if (SSL_set_mtu(ssl_, static_cast<long>(config_.mtu)) <= 0) {
        return Error{"cannot set the DTLS MTU: " + takeOpensslErrors()};
    }
    if (config_.role == DtlsRole::Client) {
        SSL_set_connect_state(ssl_);
    } else {
        SSL_set_accept_state(ssl_);
    }
    return Status::ok();
}

int DtlsEngine::verifyCallback(int, X509_STORE_CTX* store) {
    SSL* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<DtlsEngine*>(SSL_get_app_data(ssl)) : nullptr;
    if (!self) return 0;
    // Only the phone's own (leaf) certificate is bound by the offer; a chain above it
    // would mean nothing without an authority.
    if (X509_STORE_CTX_get_error_depth(store) > 0) return 1;
    if (self->peerMatches(X509_STORE_CTX_get_current_cert(store))) return 1;
    self->peerRejected_ = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

bool DtlsEngine::peerMatches(X509* cert) const {
    if (!cert) return false;
    for (const auto& fp : config_.remoteFingerprints) {
        auto digest = certificateDigest(cert, fp.algorithm);
        if (digest && digest.value() == fp.digest) return true;
    }
    return false;
}

void DtlsEngine::start(TimePoint now) {
    if (state_ != DtlsState::New) return;
    state_ = DtlsState::Connecting;
    lastNow_ = now;
    handshakeDeadline_ = now + config_.handshakeTimeout;
    continueHandshake();
}

void DtlsEngine::handleDatagram(TimePoint now, std::string_view datagram) {
    // An empty read would look like the end of the stream to OpenSSL.
    if (datagram.empty()) return;
    if (state_ == DtlsState::New) start(now);
    if (state_ != DtlsState::Connecting && state_ != DtlsState::Connected) return;
    lastNow_ = now;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    const bool chacha = cipher && SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305;
    filtered_.clear();  // reused: no allocation per datagram
    appendWithoutRunts(datagram, chacha ? kMinSealedChaCha : kMinSealedGcm, filtered_);
    if (filtered_.empty()) return;
    inbox_.push(filtered_);
    if (state_ == DtlsState::Connecting) {
        continueHandshake();
    } else {
        readApplicationData();
    }
}

void DtlsEngine::handleTimeout(TimePoint now) {
    if (state_ != DtlsState::Connecting && state_ != DtlsState::Connected) return;
    lastNow_ = now;
    if (state_ == DtlsState::Connecting && handshakeDeadline_ && now >= *handshakeDeadline_) {
        fail("DTLS handshake timed out");
        return;
    }
    ERR_clear_error();
    if (DTLSv1_handle_timeout(ssl_) < 0) {
        fail("DTLS retransmission failed: " + takeOpensslErrors());
    }
}

std::optional<DtlsEngine::TimePoint> DtlsEngine::pollTimeout() const {
    if (state_ != DtlsState::Connecting && state_ != DtlsState::Connected) return std::nullopt;
    std::optional<TimePoint> next;
    timeval left{};
    if (DTLSv1_get_timeout(ssl_, &left) == 1) {
        next =
            lastNow_ + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
    }
    if (state_ == DtlsState::Connecting && handshakeDeadline_) {
        next = next ? std::min(*next, *handshakeDeadline_) : *handshakeDeadline_;
    }
    return next;
}

std::optional<std::string> DtlsEngine::pollTransmit() {
    if (outbox_.empty()) return std::nullopt;
    std::string d(outbox_.front());
    outbox_.pop();
    return d;
}

std::optional<DtlsEvent> DtlsEngine::pollEvent() {
    if (events_.empty()) return std::nullopt;
    DtlsEvent e = std::move(events_.front());
    events_.pop_front();
    if (e.type == DtlsEvent::Type::ApplicationData) {
        e.data.assign(appData_.front());
        appData_.pop();
    }
    return e;
}

void DtlsEngine::continueHandshake() {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
        // The verify callback has checked the certificate already; check again here so
        // that no path through OpenSSL can leave an unbound peer connected.
        if (!peerMatches(SSL_get0_peer_certificate(ssl_))) {
            fail("DTLS peer certificate matches no fingerprint of the offer");
            return;
        }
        state_ = DtlsState::Connected;
        handshakeDeadline_.reset();
        events_.push_back({DtlsEvent::Type::Connected, {}});
        readApplicationData();  // records that came with the last flight
        return;
    }
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    if (peerRejected_) {
        ERR_clear_error();
        fail("DTLS peer certificate matches no fingerprint of the offer");
        return;
    }
    const std::string detail = takeOpensslErrors();
    fail("DTLS handshake failed" + (detail.empty() ? std::string() : ": " + detail));
}

void DtlsEngine::readApplicationData() {
    char buf[kMaxRecordPlaintext + 1024];
    while (state_ == DtlsState::Connected) {
        ERR_clear_error();
        const int r = SSL_read(ssl_, buf, static_cast<int>(sizeof buf));
        if (r > 0) {
            // The plaintext waits in appData_, in step with its event.
            appData_.push(std::string_view(buf, static_cast<size_t>(r)));
            events_.push_back({DtlsEvent::Type::ApplicationData, {}});
            continue;
        }
        const int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
        if (err == SSL_ERROR_ZERO_RETURN) {
            // The phone's close_notify (RFC 5246 7.2.1).
            state_ = DtlsState::Closed;
            inbox_.clear();
            events_.push_back({DtlsEvent::Type::Closed, {}});
            return;
        }
        const std::string detail = takeOpensslErrors();
        fail("DTLS connection failed" + (detail.empty() ? std::string() : ": " + detail));
        return;
    }
}

Status DtlsEngine::send(std::string_view data) {
    if (state_ != DtlsState::Connected) {
        return Error{std::string("DTLS transport is ") + dtlsStateName(state_)};
    }
    if (data.size() > kMaxRecordPlaintext) return Error{"DTLS record too large"};
    if (data.empty()) return Status::ok();
    ERR_clear_error();
    const int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (r <= 0) {
        const std::string detail = takeOpensslErrors();
        return Error{"DTLS write failed" + (detail.empty() ? std::string() : ": " + detail)};
    }
    return Status::ok();
}

void DtlsEngine::close() {
    if (state_ == DtlsState::Connected) {
        ERR_clear_error();
        SSL_shutdown(ssl_);  // queues close_notify; we do not wait for the phone's
        ERR_clear_error();
    }
    if (state_ != DtlsState::Failed) state_ = DtlsState::Closed;
    inbox_.clear();
}

void DtlsEngine::fail(std::string error) {
    if (state_ == DtlsState::Failed || state_ == DtlsState::Closed) return;
    state_ = DtlsState::Failed;
    error_ = error;
    inbox_.clear();
    events_.push_back({DtlsEvent::Type::Failed, std::move(error)});
}

std::string DtlsEngine::srtpProfile() const {
    const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
    return p && p->name ? p->name : "";
}

bool DtlsEngine::extendedMasterSecret() const {
    return SSL_get_extms_support(ssl_) == 1;
}

}  // namespace rtc
