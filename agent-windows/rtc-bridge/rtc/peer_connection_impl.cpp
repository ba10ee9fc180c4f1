// The answering peer connection: the ICE transport's owner thread carries DTLS and SCTP
// on top of it, and every report reaches the bridge through serial queues.
//
// Layering on the owner thread:
//   ICE transport --(non-STUN datagrams on the selected pair)--> DTLS engine
//   DTLS engine   --(application records)--> SCTP association --> data channels
//   SCTP outbox   --(packets)--> DTLS engine --(datagrams)--> ICE transport
// OpenSSL and usrsctp are only ever touched from that thread (or, at close, from the
// closing thread once that thread has been told to stop touching them).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <string_view>

#include "platform/memory.h"
#include "platform/record_heap.h"
#include "rtc/certificate.h"
#include "rtc/dtls.h"
#include "rtc/executor.h"
#include "rtc/ice_transport.h"
#include "rtc/peer_connection.h"
#include "rtc/sctp.h"
#include "rtc/sdp.h"

namespace rtc {

namespace {

// SCTP packets handed to DTLS per pump (about 77 KB): the owner loop's bound on sending
// per turn, so it gets back to reading the phone's SACKs within a fraction of a frame.
constexpr std::size_t kMaxSctpPacketsPerPump = 64;

// After the phone is heard again, SCTP is asked to resume this many times, this far
// apart, while its retransmission timer stays backed off (askSctpToResume): a HEARTBEAT
// lost on a path that is just coming back is followed by another well within the 200 ms
// a screen may stall unnoticed, and a few more cost nothing.
constexpr int kSctpResumeAsks = 3;
constexpr auto kSctpResumeRetry = std::chrono::milliseconds(100);

// What queued reports need: the handlers and the last ICE state delivered. Shared with
// the tasks so a report still queued after the connection is gone has what it needs.
struct Reports {
    std::mutex mu;
    std::function<void(std::optional<LocalCandidate>)> onCandidate;
    std::function<void(std::shared_ptr<DataChannel>)> onChannel;
    std::function<void(IceState)> onState;
    std::atomic<IceState> delivered{IceState::New};
    // Set on the owner thread once ICE has failed for good and the link has let go of
    // what it held: from then on "closed" is the handle's to report (see ConnectionHandle).
    std::atomic<bool> linkRetired{false};
};

// Queues one ICE state report, in order with the others.
void postState(const std::shared_ptr<Reports>& reports, const std::shared_ptr<SerialQueue>& stateQ,
               IceState s) {
    stateQ->post([reports, s] {
        std::function<void(IceState)> h;
        {
            std::lock_guard lock(reports->mu);
            h = reports->onState;
        }
        // Recorded just before the handler runs: the state query answers what the
        // bridge has been told, never a newer state.
        reports->delivered = s;
        if (h) h(s);
    });
}

void diag(const char* what, const std::string& detail) {
    std::fprintf(stderr, "rtc: %s: %s\n", what, detail.c_str());
}

// The live connection: everything that works while ICE can still connect. The handle
// the bridge holds (ConnectionHandle) owns it, and lets it go once ICE has failed.
class PeerConnectionImpl final {
  public:
    PeerConnectionImpl(std::shared_ptr<const Certificate> cert, std::shared_ptr<Reports> reports,
                       std::shared_ptr<SerialQueue> stateQ)
        : cert_(std::move(cert)), reports_(std::move(reports)), stateQ_(std::move(stateQ)) {}

    ~PeerConnectionImpl() { close(); }

    // `retired` runs on the owner thread once ICE has failed and the link layer has ended.
    Status init(const Configuration& config, std::function<void()> retired) {
        IceTransportConfig tc;
        tc.stunUrls = config.iceServers;
        IceTransportCallbacks cb;
        auto reports = reports_;
        auto candQ = candQ_;
        cb.onLocalCandidate = [reports, candQ](std::optional<std::string> text) {
            candQ->post([reports, text = std::move(text)] {
                std::function<void(std::optional<LocalCandidate>)> h;
                {
                    std::lock_guard lock(reports->mu);
                    h = reports->onCandidate;
                }
                if (!h) return;
                if (text) {
                    h(LocalCandidate(*text));
                } else {
                    h(std::nullopt);
                }
            });
        };
        auto stateQ = stateQ_;
        cb.onStateChange = [this, reports, stateQ](IceState s) {
            // Owner thread: the link layer above ICE starts once a pair is selected.
            if (s == IceState::Connected) onIceConnected();
            // A retired link's "closed" comes from the handle, when the bridge closes it.
            if (s == IceState::Closed && reports->linkRetired) return;
            postState(reports, stateQ, s);
        };
        cb.onData = [this](std::span<const uint8_t> bytes) { onDatagram(bytes); };
        cb.onPhoneHeard = [this](IceTime now) { askSctpToResume(now, kSctpResumeAsks); };
        // ICE has failed for good: SCTP and DTLS end here, on the thread that owns them,
        // and their memory goes with the transport's sockets and thread. Then the handle
        // lets go of this whole object; the state handler and the last state stay with it,
        // so the connection still answers and closes as before.
        cb.onRetire = [this, retired = std::move(retired)] {
            teardownLinkLayer();
            sctp_.reset();
            dtls_.reset();
            // No candidate or channel can be reported any more; their handlers go, after
            // whatever reports are still queued.
            auto reports = reports_;
            candQ_->post([reports] {
                std::function<void(std::optional<LocalCandidate>)> gone;
                std::lock_guard lock(reports->mu);
                gone.swap(reports->onCandidate);
            });
            chanQ_->post([reports] {
                std::function<void(std::shared_ptr<DataChannel>)> gone;
                std::lock_guard lock(reports->mu);
                gone.swap(reports->onChannel);
            });
            reports_->linkRetired = true;
            if (retired) retired();
        };
        auto t = IceTransport::create(std::move(tc), std::move(cb));
        if (!t) return t.error();
        transport_ = std::move(t.value());
        return Status::ok();
    }

    // The calls of the façade (PeerConnection), answered while the connection lives; the
    // handlers and the state are the handle's.
    Status setRemoteDescription(SdpType type, const std::string& sdp) {
        if (type != SdpType::Offer) return Error{"only an offer can be the remote description"};
        auto offer = parseOffer(sdp);
        if (!offer) {
            bool unstarted;
            {
                std::lock_guard lock(mu_);
                unstarted = !offer_;
            }
            if (unstarted) releaseUnstarted();
            return offer.error();
        }
        {
            std::lock_guard lock(mu_);
            if (closed_) return Error{"the connection is closed"};
            if (offer_) return Error{"the remote description is already set"};
            offer_ = offer.value();
        }
        const Offer& o = offer.value();
        auto dtls =
            DtlsEngine::create({.role = o.dtlsClient() ? DtlsRole::Client : DtlsRole::Server,
                                .certificate = cert_,
                                .remoteFingerprints = o.fingerprints});
        if (!dtls) {
            releaseUnstarted();
            return dtls.error();
        }
        // Handed to the owner thread before ICE starts, so no datagram can miss it.
        transport_->post([this, engine = std::shared_ptr<DtlsEngine>(std::move(dtls.value())),
                          accepted = o.dataAccepted()]() mutable {
            dtls_ = std::move(engine);
            dataAccepted_ = accepted;
            transport_->setTimerHook({[this]() -> std::optional<IceTime> {
                                          if (!dtls_) return std::nullopt;
                                          auto t = dtls_->pollTimeout();
                                          if (resumeAskAt_ && (!t || *resumeAskAt_ < *t))
                                              t = resumeAskAt_;
                                          return t;
                                      },
                                      [this](IceTime now) {
                                          if (!dtls_) return;
                                          if (resumeAskAt_ && now >= *resumeAskAt_) {
                                              resumeAskAt_.reset();
                                              askSctpToResume(now, resumeAsksLeft_);
                                          }
                                          dtls_->handleTimeout(now);
                                          pumpDtls(now);
                                      }});
        });
        transport_->setRemoteParameters({o.iceUfrag, o.icePwd}, o.iceLite);
        for (const auto& c : o.candidates) (void)transport_->addRemoteCandidate(c);
        transport_->start();
        return Status::ok();
    }

    Status addRemoteCandidate(const std::string& text) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return Error{"the connection is closed"};
            if (!offer_) return Error{"no remote description"};
        }
        return transport_->addRemoteCandidate(text);
    }

    Result<std::string> createAnswer() {
        std::lock_guard lock(mu_);
        if (closed_) return Error{"the connection is closed"};
        if (!offer_) return Error{"no remote description"};
        const auto& creds = transport_->localCredentials();
        return writeAnswer(*offer_, makeAnswerParams(creds.ufrag, creds.pwd, cert_->fingerprint()));
    }

    Status setLocalDescription(SdpType type, const std::string& sdp) {
        if (type != SdpType::Answer) return Error{"only an answer can be the local description"};
        if (sdp.empty()) return Error{"empty local description"};
        {
            std::lock_guard lock(mu_);
            if (closed_) return Error{"the connection is closed"};
            if (!offer_) return Error{"no remote description"};
            if (localSet_) return Error{"the local description is already set"};
            localSet_ = true;
        }
        transport_->startGathering();
        return Status::ok();
    }

    // Whether an offer was refused in a way that means this connection never starts (its
    // transport has closed): then nothing of it needs to stay.
    bool neverStarts() const { return neverStarts_; }

    std::optional<SdpType> remoteDescriptionType() const {
        std::lock_guard lock(mu_);
        if (!offer_) return std::nullopt;
        return SdpType::Offer;
    }

    void close() {
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
        }
        // Abort SCTP and say goodbye in DTLS on the owner thread, which owns them; the
        // abort waits at most a bounded time for usrsctp, and nothing there waits for a
        // handler of the bridge.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        const bool posted = transport_->post([this, done] {
            teardownLinkLayer();
            done->set_value();
        });
        // Not posted: the transport retired after ICE failed, and the teardown ran then.
        // Posted, the task runs even if the transport retires meanwhile; the bound keeps
        // close immediate whatever happens.
        if (posted) future.wait_for(std::chrono::milliseconds(kSctpAbortWaitMs + 300));
        transport_->close();
        // No handler of ours runs on the owner thread any more: whatever the teardown task
        // left is released here.
        sctp_.reset();
        dtls_.reset();
        candQ_->stop();
        chanQ_->stop();
        // The state queue is the handle's: it stops it once "closed" is queued.
    }

  private:
    // The offer was refused, so this connection never starts: its transport's
    // thread and wake-up channel go now, not when the phone's next offer closes it (a
    // phone that never offers again would keep them for good). A transport that never
    // started reports nothing when it closes, so nothing the bridge sees changes, and
    // every later call is refused as before: there is no remote description.
    void releaseUnstarted() {
        neverStarts_ = true;
        transport_->close();
    }

    // ---- owner thread -------------------------------------------------------------
    void onIceConnected() {
        // The state report can come before the transport has taken the selected pair in:
        // start on the next turn of the owner loop, when sends have a pair to go on.
        transport_->post([this] { startDtlsClient(); });
    }

    void startDtlsClient() {
        if (!dtls_ || dtlsStarted_ || !transport_->hasSelectedPair()) return;
        if (dtls_->state() == DtlsState::New && isDtlsClient()) {
            dtlsStarted_ = true;
            auto now = IceClock::now();
            dtls_->start(now);
            pumpDtls(now);
        }
    }

    bool isDtlsClient() const {
        std::lock_guard lock(mu_);
        return offer_ && offer_->dtlsClient();
    }

    void onDatagram(std::span<const uint8_t> bytes) {
        if (!dtls_) return;
        auto now = IceClock::now();
        dtlsStarted_ = true;
        dtls_->handleDatagram(
            now, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        pumpDtls(now);
    }

    void pumpDtls(IceTime now) {
        (void)now;
        dtls_->drainEvents([this](DtlsEvent::Type type, std::string_view data) {
            switch (type) {
                case DtlsEvent::Type::Connected:
                    startSctp();
                    break;
                case DtlsEvent::Type::ApplicationData:
                    if (sctp_) sctp_->handleIncoming(data);
                    break;
                case DtlsEvent::Type::Closed:
                    if (sctp_) sctp_->close();
                    break;
                case DtlsEvent::Type::Failed:
                    diag("DTLS failed", std::string(data));
                    break;
            }
        });
        if (sctp_) pumpSctp();
        flushDtls();
    }

    void flushDtls() {
        dtls_->drainTransmit([this](std::string_view d) {
            auto s = transport_->send(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
            (void)s;  // a lost datagram is DTLS's and SCTP's to retransmit
        });
    }

    void startSctp() {
        if (sctp_ || !dataAccepted_) return;
        Offer offer;
        {
            std::lock_guard lock(mu_);
            offer = *offer_;
        }
        SctpOptions opts;
        opts.remotePort = offer.sctpPort;
        opts.maxMessageSize = static_cast<std::size_t>(offer.maxMessageSize);
        SctpCallbacks cbs;
        // Only signals: this may run inside usrsctp with its locks held.
        cbs.wake = [this] { schedulePump(); };
        cbs.announceQueue = chanQ_;
        auto reports = reports_;
        cbs.onChannel = [reports](std::shared_ptr<DataChannel> ch) {
            std::function<void(std::shared_ptr<DataChannel>)> h;
            {
                std::lock_guard lock(reports->mu);
                h = reports->onChannel;
            }
            if (h) h(std::move(ch));
        };
        auto a = SctpAssociation::create(opts, std::move(cbs));
        if (!a) {
            diag("SCTP", a.message());
            return;
        }
        sctp_ = std::move(a.value());
        pumpSctp();
    }

    // Runs pumpSctp() on a later turn of the owner loop; several requests before it runs
    // count as one.
    void schedulePump() {
        if (!sctpWakePending_.exchange(true)) {
            transport_->post([this] {
                sctpWakePending_ = false;
                if (!sctp_ || !dtls_) return;
                pumpSctp();
                flushDtls();
            });
        }
    }

    void pumpSctp() {
        sctp_->process();
        // At most this many packets per call: a frame is about 170 of them and usrsctp may
        // have several frames' worth ready, and while they go out the loop reads nothing
        // but what the transport holds for it. The rest go on the next turn, after the
        // loop has handled the phone's SACKs.
        sctp_->forEachOutgoing(kMaxSctpPacketsPerPump, [this](std::string_view pkt) {
            auto s = dtls_->send(pkt);
            // Once the peer has closed DTLS, what our own close of SCTP produces (its ABORT)
            // has nowhere to go: that is the normal end of a link, not an error to report.
            if (!s && dtls_->state() != DtlsState::Closed) diag("DTLS send", s.message());
        });
        if (sctp_->hasOutgoing()) schedulePump();
    }

    // The phone heard on the selected pair: if SCTP's retransmission timer backed off
    // meanwhile, it is asked to send again now (SctpAssociation::pathHeardAgain). The path
    // may carry one way only for a while after a cut (the phone's packets reach us before
    // ours reach it), so while the timer stays backed off the ask is made again every
    // kSctpResumeRetry, `asks` times in all, unless the phone is heard again first.
    void askSctpToResume(IceTime now, int asks) {
        if (!sctp_ || !dtls_ || asks <= 0) return;
        if (!sctp_->pathHeardAgain()) {
            resumeAskAt_.reset();
            return;
        }
        pumpSctp();
        flushDtls();
        resumeAsksLeft_ = asks - 1;
        if (resumeAsksLeft_ > 0) resumeAskAt_ = now + kSctpResumeRetry;
    }

    void teardownLinkLayer() {
        if (sctp_) {
            sctp_->close();
            if (dtls_) {
                sctp_->forEachOutgoing(SIZE_MAX,
                                       [this](std::string_view pkt) { (void)dtls_->send(pkt); });
            }
        }
        if (dtls_) {
            dtls_->close();
            flushDtls();
        }
        transport_->setTimerHook(
            {[]() -> std::optional<IceTime> { return std::nullopt; }, [](IceTime) {}});
    }

    const std::shared_ptr<const Certificate> cert_;
    const std::shared_ptr<Reports> reports_;
    const std::shared_ptr<SerialQueue> stateQ_;
    const std::shared_ptr<SerialQueue> candQ_ = SerialQueue::create();
    const std::shared_ptr<SerialQueue> chanQ_ = SerialQueue::create();

    mutable std::mutex mu_;  // guards offer_, localSet_, closed_
    std::optional<Offer> offer_;
    bool localSet_ = false;
    bool closed_ = false;
    std::atomic<bool> neverStarts_{false};

    // Owner thread only (and the closing thread once the owner thread has ended).
    std::shared_ptr<DtlsEngine> dtls_;
    std::unique_ptr<SctpAssociation> sctp_;
    bool dtlsStarted_ = false;
    bool dataAccepted_ = false;
    std::atomic<bool> sctpWakePending_{false};
    std::optional<IceTime> resumeAskAt_;  // askSctpToResume's next ask
    int resumeAsksLeft_ = 0;

    std::unique_ptr<IceTransport> transport_;
};

// What the bridge holds: a phone's record keeps it for good, long after the connection has
// ended. It lives in the record heap (platform/record_heap.h) with the little it keeps:
// the handlers' shared state, the state queue and the ICE state handler. The live
// connection is let go once ICE has failed (reap()), with its transport, certificate,
// offer, queues and buffers, so a connection that has ended costs its record a few
// hundred bytes and no page of the general heap. Calls then answer as the live connection
// did once it had failed, and close() still reports "closed".
class ConnectionHandle final : public PeerConnection,
                               public std::enable_shared_from_this<ConnectionHandle> {
  public:
    ConnectionHandle() = default;
    ~ConnectionHandle() override { close(); }

    Status start(std::shared_ptr<const Certificate> cert, const Configuration& config) {
        auto impl = std::make_shared<PeerConnectionImpl>(std::move(cert), reports_, stateQ_);
        // Queued behind the "failed" report; the owner thread only posts, never holds the
        // handle (its last reference must never drop there).
        auto s = impl->init(config, [stateQ = stateQ_, weak = weak_from_this()] {
            stateQ->post([weak] {
                if (auto self = weak.lock()) self->reap();
            });
        });
        if (!s) return s;
        std::lock_guard lock(mu_);
        impl_ = std::move(impl);
        return Status::ok();
    }

    void onLocalCandidate(std::function<void(std::optional<LocalCandidate>)> h) override {
        std::lock_guard lock(reports_->mu);
        reports_->onCandidate = std::move(h);
    }
    void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> h) override {
        std::lock_guard lock(reports_->mu);
        reports_->onChannel = std::move(h);
    }
    void onIceStateChange(std::function<void(IceState)> h) override {
        // Kept as long as the record: copied into the record heap.
        std::function<void(IceState)> kept;
        {
            platform::RecordScope keep;
            kept = h;
        }
        std::lock_guard lock(reports_->mu);
        reports_->onState.swap(kept);
    }

    Status setRemoteDescription(SdpType type, const std::string& sdp) override {
        auto impl = live();
        if (!impl) return ended("the remote description is already set", "the offer was refused");
        Status st = impl->setRemoteDescription(type, sdp);
        if (impl->neverStarts()) {
            // Nothing of it needs to stay but its answers.
            std::lock_guard lock(mu_);
            if (impl_ == impl) {
                remoteType_ = impl->remoteDescriptionType();
                impl_.reset();
                refused_ = true;
            }
        }
        return st;
    }
    Status addRemoteCandidate(const std::string& text) override {
        auto impl = live();
        if (!impl) return ended("ICE has failed", "no remote description");
        return impl->addRemoteCandidate(text);
    }
    Result<std::string> createAnswer() override {
        auto impl = live();
        if (!impl) return ended("ICE has failed", "no remote description");
        return impl->createAnswer();
    }
    Status setLocalDescription(SdpType type, const std::string& sdp) override {
        auto impl = live();
        if (!impl) return ended("ICE has failed", "no remote description");
        return impl->setLocalDescription(type, sdp);
    }
    IceState iceState() const override { return reports_->delivered.load(); }
    std::optional<SdpType> remoteDescriptionType() const override {
        auto impl = live();
        if (impl) return impl->remoteDescriptionType();
        std::lock_guard lock(mu_);
        return remoteType_;
    }

    void close() override {
        std::shared_ptr<PeerConnectionImpl> impl;
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
            if (impl_) remoteType_ = impl_->remoteDescriptionType();
            impl = std::move(impl_);
        }
        // Joins the owner thread, so whether the link retired is settled after it.
        if (impl) impl->close();
        if (reports_->linkRetired) postState(reports_, stateQ_, IceState::Closed);
        impl.reset();
        stateQ_->stop();
    }

  private:
    std::shared_ptr<PeerConnectionImpl> live() const {
        std::lock_guard lock(mu_);
        return impl_;
    }
    // Why a call is refused once the live connection is gone: closed, failed (ICE
    // retired it) or never started (its offer was refused).
    Error ended(const char* failedText, const char* refusedText) const {
        std::lock_guard lock(mu_);
        if (closed_) return Error{"the connection is closed"};
        return Error{refused_ ? refusedText : failedText};
    }

    // On the state queue, after "failed": the live connection goes. Its owner thread is
    // ending or has ended; the transport's destructor waits for it.
    void reap() {
        std::shared_ptr<PeerConnectionImpl> impl;
        {
            std::lock_guard lock(mu_);
            if (impl_) remoteType_ = impl_->remoteDescriptionType();
            impl = std::move(impl_);
        }
        impl.reset();
        // After the transport's buffers, the certificate and the rest have all gone.
        platform::returnFreeMemory();
    }

    const std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
    const std::shared_ptr<SerialQueue> stateQ_ = SerialQueue::create();
    mutable std::mutex mu_;  // guards impl_, closed_, refused_, remoteType_
    std::shared_ptr<PeerConnectionImpl> impl_;
    bool closed_ = false;
    bool refused_ = false;
    // What the live connection answered when it went.
    std::optional<SdpType> remoteType_;
};

}  // namespace

void prepareConnections() {
    static std::once_flag once;
    std::call_once(once, [] {
        sctpInitOnce();
        // A throwaway certificate and DTLS context: OpenSSL loads its providers, seeds its
        // random generator and sets up the curve on first use, many times what a whole
        // connection costs afterwards.
        auto cert = Certificate::generate();
        if (!cert) return;
        (void)DtlsEngine::create(
            {.role = DtlsRole::Client, .certificate = cert.value(), .remoteFingerprints = {}});
    });
}

Result<PeerConnectionPtr> createPeerConnection(const Configuration& config) {
    sctpInitOnce();
    auto cert = Certificate::generate();
    if (!cert) return cert.error();
    std::shared_ptr<ConnectionHandle> pc;
    {
        platform::RecordScope keep;
        pc = std::make_shared<ConnectionHandle>();
    }
    auto s = pc->start(std::move(cert.value()), config);
    if (!s) return Error{s.message()};
    return PeerConnectionPtr(pc);
}

}  // namespace rtc
