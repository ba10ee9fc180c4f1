// Standard streams on Windows. A pipe or file is read and written as raw bytes with
// ReadFile/WriteFile (never the C runtime's text mode, which would turn "\n" into
// "\r\n"). An interactive console is read with ReadConsoleW and written with
// WriteConsoleW, so the UTF-8 of the host link survives whatever the console's code
// page is.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the C runtime headers below rely on its types.
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/stdio.h"
#include "platform/utf16.h"

namespace platform {
namespace {

// Console reads and writes go in pieces of this many UTF-16 units: older consoles
// fail a WriteConsoleW larger than their 64 KiB heap.
constexpr DWORD kConsoleChunk = 8192;
// ReadFile/WriteFile counts are DWORDs; larger requests are cut to this.
constexpr std::size_t kMaxIo = 1u << 30;

struct StdStream {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool console = false;
};

// A console is a character device whose console mode can be read; NUL is a character
// device too, but not a console, and is read like a file.
StdStream detect(DWORD which) {
    StdStream s;
    s.handle = GetStdHandle(which);
    if (s.handle == nullptr || s.handle == INVALID_HANDLE_VALUE) return s;
    DWORD mode = 0;
    s.console = GetFileType(s.handle) == FILE_TYPE_CHAR && GetConsoleMode(s.handle, &mode);
    return s;
}

const StdStream& stdIn() {
    static const StdStream s = detect(STD_INPUT_HANDLE);
    return s;
}

const StdStream& stdOut() {
    static const StdStream s = detect(STD_OUTPUT_HANDLE);
    return s;
}

bool usable(HANDLE h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// Only the main thread reads, so the console decoder needs no lock.
long readConsole(HANDLE h, char* buf, std::size_t n) {
    static ConsoleInputDecoder decoder;
    for (;;) {
        if (decoder.hasPending()) return static_cast<long>(decoder.take(buf, n));
        if (decoder.ended()) return 0;
        char16_t units[kConsoleChunk];
        DWORD got = 0;
        if (!ReadConsoleW(h, units, kConsoleChunk, &got, nullptr)) {
            // Whatever was typed before the failure is still delivered first.
            decoder.finish();
            if (decoder.hasPending()) continue;
            return -1;
        }
        if (got == 0) {
            decoder.finish();
            continue;
        }
        decoder.feed(std::u16string_view(units, got));
    }
}

long readFile(HANDLE h, char* buf, std::size_t n) {
    DWORD got = 0;
    if (!ReadFile(h, buf, static_cast<DWORD>(std::min(n, kMaxIo)), &got, nullptr)) {
        DWORD err = GetLastError();
        // The writer closed its end of the pipe: the end of input, not a failure.
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
        return -1;
    }
    return static_cast<long>(got);
}

bool writeConsole(HANDLE h, std::string_view data) {
    const std::u16string units = utf8ToUtf16(data);
    std::size_t off = 0;
    while (off < units.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(units.size() - off, kConsoleChunk));
        // Keep a surrogate pair within one write.
        if (off + chunk < units.size() && chunk > 1 && units[off + chunk - 1] >= 0xD800 &&
            units[off + chunk - 1] <= 0xDBFF) {
            --chunk;
        }
        DWORD wrote = 0;
        if (!WriteConsoleW(h, units.data() + off, chunk, &wrote, nullptr) || wrote == 0) {
            return false;
        }
        off += wrote;
    }
    return true;
}

bool writeFile(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        DWORD wrote = 0;
        if (!WriteFile(h, data.data(), static_cast<DWORD>(std::min(data.size(), kMaxIo)), &wrote,
                       nullptr) ||
            wrote == 0) {
            return false;
        }
        data.remove_prefix(wrote);
    }
    return true;
}

// Ctrl+C, Ctrl+Break and the closing of the console end the bridge the way the end of
// its input does: at once, with status 0. Windows' own handler would call ExitProcess,
// which runs the C runtime's and every DLL's exit code beside threads still at work, the
// very exit the bridge avoids everywhere else. The handler runs on a thread the system
// starts for the event; for a closing console the system waits for it a few seconds.
// Logoff and shutdown are taken the same way where they are delivered (a process that
// loads user32.dll, as ours does through OpenSSL, no longer gets them here; the system
// ends it then).
BOOL WINAPI onConsoleControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            exitNow(0);
        default:
            return FALSE;
    }
}

}  // namespace

void initStdio() {
    // The bridge itself reads and writes through the handles, but anything that goes
    // through the C runtime's descriptors must not translate line ends either.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    stdIn();
    stdOut();
    // A process started with Ctrl+C ignored (a new process group) keeps ignoring it:
    // that is its starter's choice. Ctrl+Break and closing still come here.
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

long readInput(char* buf, std::size_t n) {
    const StdStream& in = stdIn();
    if (!usable(in.handle)) return -1;
    if (n == 0) return 0;
    return in.console ? readConsole(in.handle, buf, n) : readFile(in.handle, buf, n);
}

bool writeOutput(std::string_view data) {
    const StdStream& out = stdOut();
    if (!usable(out.handle)) return false;
    return out.console ? writeConsole(out.handle, data) : writeFile(out.handle, data);
}

void exitNow(int status) {
    // TerminateProcess, not ExitProcess: ExitProcess stops the other threads wherever
    // they are and then runs every DLL's detach code, which can deadlock on a lock one
    // of them held (the heap's, the loader's, winsock's). The bridge closes and
    // flushes nothing on the way out, and its output is unbuffered, so nothing is lost.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace platform
