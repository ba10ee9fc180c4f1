// Started by console_control_win32_test in a console of its own: sets up the standard
// streams as the bridge does (platform::initStdio, which installs the console control
// handler), says "ready", then waits on its input, which the test holds open, so only a
// console control event can end it.
//
// Beneath the bridge's handler lies one of the probe's own that ends it with status 7: a
// handler that is missing or passes the event on shows as 7, where Windows' default
// would end it with STATUS_CONTROL_C_EXIT and wine's with 0, which would look like ours.
// The end of input is status 3.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/stdio.h"

namespace {

constexpr UINT kPassedOn = 7;
constexpr int kInputEnded = 3;

BOOL WINAPI passedOn(DWORD) {
    TerminateProcess(GetCurrentProcess(), kPassedOn);
    return TRUE;
}

}  // namespace

int main() {
    // Handlers are called last registered first: this one only sees what the bridge's
    // handler, registered next, passes on.
    SetConsoleCtrlHandler(passedOn, TRUE);
    platform::initStdio();
    if (!platform::writeOutput("ready\n")) platform::exitNow(1);
    char buf[256];
    while (platform::readInput(buf, sizeof buf) > 0) {
    }
    platform::exitNow(kInputEnded);
}
