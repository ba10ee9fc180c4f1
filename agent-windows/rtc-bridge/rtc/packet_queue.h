// A first-in first-out queue of datagrams kept back to back in one buffer, for the
// per-packet hand-offs of the send path (usrsctp to DTLS, DTLS to the ICE transport):
// at a frame's 170 packets a std::string per packet was two heap calls per packet
// (allocate, free), and the buffer here is reused from one burst to the next.
//
// Not thread-safe: the owner serialises access (usrsctp's output runs under the sink's
// lock). A view from front() stays valid until the next push() or pop().
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rtc {

class PacketQueue {
  public:
    // Capacity kept once the queue drains. A burst that needed more (the whole of a
    // large flight) frees it, so an idle connection does not hold its busiest moment.
    static constexpr std::size_t kKeepBytes = 256 * 1024;

    void push(std::string_view packet) {
        entries_.push_back(Entry{bytes_.size(), packet.size()});
        bytes_.append(packet);
    }

    bool empty() const { return head_ == entries_.size(); }
    std::size_t size() const { return entries_.size() - head_; }

    std::string_view front() const {
        const Entry& e = entries_[head_];
        return std::string_view(bytes_).substr(e.offset, e.length);
    }

    // The i-th packet from the front, writable in place (its length is fixed).
    std::span<char> at(std::size_t i) {
        const Entry& e = entries_[head_ + i];
        return std::span<char>(bytes_.data() + e.offset, e.length);
    }
    void pop() {
        if (++head_ == entries_.size()) clear();
    }

    void clear() {
        head_ = 0;
        entries_.clear();
        if (bytes_.capacity() > kKeepBytes) {
            std::string().swap(bytes_);
            std::vector<Entry>().swap(entries_);
        } else {
            bytes_.clear();
        }
    }

    void swap(PacketQueue& other) noexcept {
        bytes_.swap(other.bytes_);
        entries_.swap(other.entries_);
        std::swap(head_, other.head_);
    }

  private:
    struct Entry {
        std::size_t offset;
        std::size_t length;
    };
    std::string bytes_;
    std::vector<Entry> entries_;
    std::size_t head_ = 0;
};

}  // namespace rtc
