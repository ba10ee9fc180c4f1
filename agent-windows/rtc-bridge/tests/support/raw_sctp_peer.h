// The phone's end of an SCTP association on raw usrsctp, set up the way browsers set
// theirs up, for tests and fuzz targets that run it back to back with our association in
// one process (AF_CONN: packets are carried across by hand). Header only, so that the
// fuzz targets, which link no test support library, can use it as well.
#pragma once

#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "rtc/sctp.h"

namespace rtc::testing {

// A non-blocking one-to-one usrsctp socket registered under `id` (sctpRegister), with
// the options browsers use: receive info, no Nagle, stream resets allowed, 1024 streams
// each way, the given buffer sizes and notifications of the given `events` types.
// nullptr when usrsctp gives no socket.
inline struct socket* openBrowserLikeSocket(uintptr_t id, int sndbuf, int rcvbuf,
                                            std::initializer_list<uint16_t> events) {
    struct socket* sock =
        usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!sock) return nullptr;
    usrsctp_set_upcall(sock, &sctpUpcall, reinterpret_cast<void*>(id));
    usrsctp_set_non_blocking(sock, 1);
    const int on = 1;
    usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
    usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
    struct sctp_assoc_value av {};
    av.assoc_id = SCTP_ALL_ASSOC;
    av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av);
    for (uint16_t type : events) {
        struct sctp_event ev {};
        ev.se_assoc_id = SCTP_ALL_ASSOC;
        ev.se_on = 1;
        ev.se_type = type;
        usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
    }
    struct sctp_initmsg im {};
    im.sinit_num_ostreams = 1024;
    im.sinit_max_instreams = 1024;
    usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_INITMSG, &im, sizeof im);
    usrsctp_setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    usrsctp_setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    return sock;
}

// Binds `sock` to the data-channel port at `id` and starts the association towards the
// same port and id (both ends share the address in AF_CONN). False with errno set when
// either call fails.
inline bool connectBrowserLikeSocket(struct socket* sock, uintptr_t id) {
    struct sockaddr_conn sc {};
    sc.sconn_family = AF_CONN;
    sc.sconn_port = htons(kSctpPort);
    sc.sconn_addr = reinterpret_cast<void*>(id);
    if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&sc), sizeof sc) != 0) return false;
    return usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&sc), sizeof sc) == 0 ||
           errno == EINPROGRESS;
}

// What a browser tab closing does: SO_LINGER 0 and close, which aborts the association.
inline void abortSocket(struct socket* sock) {
    struct linger lg {};
    lg.l_onoff = 1;
    lg.l_linger = 0;
    usrsctp_setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    usrsctp_close(sock);
}

// Resets one outgoing stream (how a browser closes a channel); usrsctp_setsockopt's result.
inline int resetOutgoingStream(struct socket* sock, uint16_t stream) {
    std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + sizeof(uint16_t));
    auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
    srs->srs_assoc_id = SCTP_ALL_ASSOC;
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = 1;
    srs->srs_stream_list[0] = stream;
    return usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs,
                              static_cast<socklen_t>(buf.size()));
}

// Reads everything waiting on `sock`. A notification or a message may come in pieces;
// `note` and `data` keep them until the last one (MSG_EOR), and the whole goes to
// onNotification(const sctp_notification&, const std::string& raw) or
// onMessage(const sctp_rcvinfo&, std::string&& bytes). Answers whether it read anything.
template <class OnNotification, class OnMessage>
bool readAvailable(struct socket* sock, std::string& note, std::string& data,
                   OnNotification&& onNotification, OnMessage&& onMessage) {
    // One buffer per thread rather than per call: this runs after every packet, and
    // zeroing 64 KiB each time was most of what a fuzz input cost.
    static thread_local std::vector<char> buf(1 << 16);
    bool any = false;
    for (;;) {
        sctp_rcvinfo info{};
        socklen_t infoLen = sizeof info;
        unsigned infoType = 0;
        int flags = 0;
        const ssize_t n = usrsctp_recvv(sock, buf.data(), buf.size(), nullptr, nullptr, &info,
                                        &infoLen, &infoType, &flags);
        if (n <= 0) return any;
        any = true;
        const bool isNote = (flags & MSG_NOTIFICATION) != 0;
        std::string& whole = isNote ? note : data;
        whole.append(buf.data(), static_cast<std::size_t>(n));
        if (!(flags & MSG_EOR)) continue;
        if (isNote) {
            sctp_notification nt{};
            std::memcpy(&nt, note.data(), std::min(note.size(), sizeof nt));
            onNotification(nt, note);
            note.clear();
        } else {
            onMessage(info, std::move(data));
            data.clear();
        }
    }
}

}  // namespace rtc::testing
