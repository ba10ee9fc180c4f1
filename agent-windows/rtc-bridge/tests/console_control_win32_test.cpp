// Under Windows (wine here): Ctrl+C and Ctrl+Break end a program that set up its streams
// as the bridge does with status 0, while its input is still open, through the bridge's
// own handler (tests/tools/console_ctrl_probe_win32.cpp says how that is told apart from
// the system's). The probe gets a console of its own, which the test attaches to only to
// raise the event.
//
// Not shown here: closing the console window (CTRL_CLOSE_EVENT cannot be raised by a
// program, and wine's console has no window to close), logoff and shutdown.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

// The probe's path: it is built beside this test program.
std::wstring probePath() {
    std::wstring self(MAX_PATH, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, self.data(), DWORD(self.size()));
    self.resize(n);
    return self.substr(0, self.find_last_of(L"\\/") + 1) + L"console_ctrl_probe_win32.exe";
}

struct Child {
    PROCESS_INFORMATION pi{};
    HANDLE input = nullptr;   // our end of its standard input, held open
    HANDLE output = nullptr;  // our end of its standard output
    ~Child() {
        if (pi.hProcess != nullptr) {
            TerminateProcess(pi.hProcess, 99);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
        if (input != nullptr) CloseHandle(input);
        if (output != nullptr) CloseHandle(output);
    }
};

bool start(Child& c) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE inRead, outWrite;
    if (!CreatePipe(&inRead, &c.input, &sa, 0)) return false;
    if (!CreatePipe(&c.output, &outWrite, &sa, 0)) return false;
    SetHandleInformation(c.input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(c.output, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring exe = probePath();
    std::wstring cmd = L"\"" + exe + L"\"";
    BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
                             nullptr, nullptr, &si, &c.pi);
    CloseHandle(inRead);
    CloseHandle(outWrite);
    return ok != FALSE;
}

// Everything the child writes until it closes its output.
std::string readAll(HANDLE h) {
    std::string out;
    char buf[256];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    return out;
}

// While attached to the probe's console, this process gets the event too, and keeps it.
BOOL WINAPI keep(DWORD) {
    return TRUE;
}

// wine, whose console cannot raise every event a Windows console can.
bool underWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

struct CtrlCase {
    const char* name;
    DWORD event;
};

class ConsoleControlWin32 : public testing::TestWithParam<CtrlCase> {};

// Both go to every process of the console (group 0): wine does not deliver an event to a
// single process group, and raises no Ctrl+Break at all (GenerateConsoleCtrlEvent fails
// with ERROR_INVALID_HANDLE), which only a real Windows then shows.
TEST_P(ConsoleControlWin32, EndsTheProcessQuietlyWithStatusZero) {
    const CtrlCase& c = GetParam();
    Child child;
    ASSERT_TRUE(start(child)) << GetLastError();
    // "ready": its handler is in place.
    char ready[6] = {};
    DWORD got = 0, total = 0;
    while (total < sizeof ready &&
           ReadFile(child.output, ready + total, DWORD(sizeof ready - total), &got, nullptr) &&
           got > 0)
        total += got;
    ASSERT_EQ(std::string(ready, total), "ready\n");

    // Into its console for the moment of the event.
    FreeConsole();
    ASSERT_TRUE(AttachConsole(child.pi.dwProcessId)) << GetLastError();
    SetConsoleCtrlHandler(keep, TRUE);
    const BOOL raised = GenerateConsoleCtrlEvent(c.event, 0);
    const DWORD raiseError = GetLastError();
    FreeConsole();
    SetConsoleCtrlHandler(keep, FALSE);
    if (!raised && underWine() && c.event == CTRL_BREAK_EVENT)
        GTEST_SKIP() << "wine cannot raise " << c.name << " (error " << raiseError << ")";
    ASSERT_TRUE(raised) << raiseError;

    ASSERT_EQ(WaitForSingleObject(child.pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 1234;
    ASSERT_TRUE(GetExitCodeProcess(child.pi.hProcess, &code));
    EXPECT_EQ(code, 0u);                   // 7: passed on; 3: its input ended
    EXPECT_EQ(readAll(child.output), "");  // nothing written on the way out
}

INSTANTIATE_TEST_SUITE_P(Events, ConsoleControlWin32,
                         testing::Values(CtrlCase{"Ctrl+C", CTRL_C_EVENT},
                                         CtrlCase{"Ctrl+Break", CTRL_BREAK_EVENT}),
                         [](const testing::TestParamInfo<CtrlCase>& info) {
                             return info.param.event == CTRL_C_EVENT ? "CtrlC" : "CtrlBreak";
                         });

}  // namespace
