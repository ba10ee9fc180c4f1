// UTF-16 <-> UTF-8 for the Windows console. A console is read and written in UTF-16
// whatever its code page; the bridge speaks UTF-8. These are pure functions and
// compile everywhere, so they are tested on every platform.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// U+FFFD REPLACEMENT CHARACTER, stood in for what cannot be converted.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// The console's end-of-input character: Ctrl+Z (SUB).
inline constexpr char16_t kConsoleEof = 0x1A;

// Converts console input, read in pieces, from UTF-16 to UTF-8.
//
// A surrogate pair may be split across two reads (a read buffer that fills between
// the halves), so a trailing high surrogate is held until the next piece shows whether
// a low one follows. A surrogate without its partner becomes U+FFFD.
//
// Ctrl+Z ends input: the text before it is delivered, everything from it on is
// dropped, and every later piece is ignored.
class ConsoleInputDecoder {
  public:
    // Converts `units` and appends the UTF-8 to the pending output.
    void feed(std::u16string_view units);

    // The end of input: a held high surrogate becomes U+FFFD. Later pieces are ignored.
    void finish();

    // Moves up to `n` bytes of pending UTF-8 into `buf`; returns the count. A caller's
    // buffer may end inside a character: the rest stays pending for the next call.
    std::size_t take(char* buf, std::size_t n);

    // True once Ctrl+Z was read or finish() was called: no more input will come.
    bool ended() const { return ended_; }

    // True while converted bytes wait to be taken.
    bool hasPending() const { return pos_ < pending_.size(); }

  private:
    std::string pending_;
    std::size_t pos_ = 0;
    char16_t heldHigh_ = 0;  // a high surrogate at the end of the last piece, or 0
    bool ended_ = false;
};

// Converts a whole UTF-16 text to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view units);

// Converts UTF-8 to UTF-16 for the console's wide-character output. A byte sequence
// that is not valid UTF-8 (bad lead or continuation byte, overlong form, surrogate,
// beyond U+10FFFF, cut short) becomes U+FFFD for each maximal ill-formed subpart, as
// the Unicode Standard recommends (chapter 3, "U+FFFD Substitution of Maximal
// Subparts").
std::u16string utf8ToUtf16(std::string_view bytes);

// Appends the UTF-8 form of one scalar value.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace platform
