// Measures, under Wine on the stand-in rasapi32.dll, what the remote-access backend itself costs:
// from the start of a dial to the Connected report, and from a hang-up to Disconnect's return,
// each beside the time the stand-in took (it records when it was called and when it reported).
// Not a test: it prints figures. Usage: ras_measure [dials] (default 200).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "OSDialUp/OS_DialUp_Interface.h"
#include "stand_in/RasStandIn.h"

namespace {

int64_t NowUs() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return static_cast<int64_t>(now.QuadPart * 1000000 / frequency.QuadPart);
}

// Auto-reset event: each successful wait in main consumes one Connected report.
HANDLE g_connected = nullptr;
volatile int64_t g_connectedAtUs = 0;

// Progress callback given to each dial. The time is stored before the event is set, so once the
// wait in main succeeds g_connectedAtUs already holds the time of that report. Other progress
// values are ignored.
void DIALUP_CALL OnProgress(int32_t value, uint16_t) {
    if (value == OS_DIALUP_Connected) {
        g_connectedAtUs = NowUs();
        SetEvent(g_connected);
    }
}

struct Figures {
    std::vector<double> values;
    void Add(int64_t us) { values.push_back(static_cast<double>(us)); }
    // Value at quantile q (0 to 1), with the rank rounded down and no interpolation: for 200
    // values, 0.5 gives index 99 and 0.95 gives 0.95 * 199 = 189.05, so index 189. It sorts values
    // in place, which loses the order of the dials. An empty set gives 0.
    double At(double q) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
    }
};

void Print(const char* what, Figures& f) {
    std::printf("%-58s median %8.0f us   p95 %8.0f us\n", what, f.At(0.5), f.At(0.95));
}

}  // namespace

int main(int argc, char** argv) {
    // Zero, a negative count or text that is not a number all come out as one dial.
    const int dials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    HMODULE m = GetModuleHandleW(L"rasapi32.dll");
    auto reset = reinterpret_cast<RasStandInResetCall>(reinterpret_cast<void*>(GetProcAddress(m, "RasStandIn_Reset")));
    auto setScript =
        reinterpret_cast<RasStandInSetScriptCall>(reinterpret_cast<void*>(GetProcAddress(m, "RasStandIn_SetScript")));
    auto setLinger = reinterpret_cast<RasStandInSetHangUpLingerCall>(
        reinterpret_cast<void*>(GetProcAddress(m, "RasStandIn_SetHangUpLinger")));
    auto getRecord =
        reinterpret_cast<RasStandInGetRecordCall>(reinterpret_cast<void*>(GetProcAddress(m, "RasStandIn_GetRecord")));
    if (reset == nullptr || setScript == nullptr || setLinger == nullptr || getRecord == nullptr) {
        std::printf("rasapi32.dll is not the stand-in (WINEDLLOVERRIDES=rasapi32=n, run from bin/ras)\n");
        return 1;
    }
    g_connected = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const RasStandInStep script[] = {
        {RASCS_OpenPort, 0, 0},    {RASCS_PortOpened, 0, 0},          {RASCS_ConnectDevice, 0, 0},
        {RASCS_DeviceConnected, 0, 0}, {RASCS_AllDevicesConnected, 0, 0}, {RASCS_Authenticate, 0, 0},
        {RASCS_Authenticated, 0, 0}, {RASCS_Connected, 0, 0},
    };
    auto record = std::make_unique<RasStandInRecord>();
    // The first round lets the handle go at once, the second keeps it known for 20 ms after the
    // hang-up, which shows how the backend's share changes when it has to wait.
    for (DWORD linger : {0u, 20u}) {
        Figures total, standIn, own, hangUpTotal, hangUpStandIn, hangUpOwn;
        for (int i = 0; i < dials; ++i) {
            // This clears the script, the linger, the record and the registered events, so it has
            // to come before Init and the two setters. Called after them it would leave an empty
            // script, and no Connected report would come.
            reset();
            OS_DIALUP_Init();
            setScript(script, static_cast<int>(sizeof(script) / sizeof(script[0])));
            setLinger(linger);
            DialParams p{};
            const char16_t name[] = u"Measure";
            std::copy(std::begin(name), std::end(name), p.wszProfileName);
            const char16_t number[] = u"*99#";
            std::copy(std::begin(number), std::end(number), p.wszPhoneNumber);
            OS_DIALUP_HCONN h = 0;
            uint32_t error = 0;
            // Drops a signal left from an earlier dial, which would otherwise end the wait below
            // too soon.
            ResetEvent(g_connected);
            const int64_t start = NowUs();
            if (OS_DIALUP_Connect(&p, 0, OnProgress, &h, &error) != 0 ||
                WaitForSingleObject(g_connected, 10000) != WAIT_OBJECT_0) {
                std::printf("dial %d did not connect\n", i);
                return 1;
            }
            getRecord(record.get());
            total.Add(g_connectedAtUs - start);
            // The stand-in's own time, less what the backend's notifier took of it.
            const int64_t standInDial =
                record->llConnectedReportedUs - record->llDialCalledUs - record->llInNotifierUs;
            standIn.Add(standInDial);
            own.Add(g_connectedAtUs - start - standInDial);

            const int64_t hangUpStart = NowUs();
            OS_DIALUP_Disconnect(h, &error);
            const int64_t hangUpEnd = NowUs();
            getRecord(record.get());
            // RasHangUpW sets the due time to its own clock plus the linger, so with 20 ms this is
            // about 20000 us. If Disconnect then takes 21500 us, about 1500 us are left as the
            // backend's share.
            const int64_t standInHangUp = record->llHandleReleaseDueUs - record->llHangUpCalledUs;
            hangUpTotal.Add(hangUpEnd - hangUpStart);
            hangUpStandIn.Add(standInHangUp);
            hangUpOwn.Add(hangUpEnd - hangUpStart - standInHangUp);
            OS_DIALUP_Free();
        }
        std::printf("%d dials, 8 states each with no scripted delay; hang-up lingers %lu ms\n", dials,
                    static_cast<unsigned long>(linger));
        Print("dial: Connect called -> Connected report (total)", total);
        Print("  stand-in: RasDialW -> reports Connected, less notifier", standIn);
        Print("  backend's own share", own);
        Print("hang-up: Disconnect called -> returned (total)", hangUpTotal);
        Print("  stand-in: RasHangUpW called -> handle due to go", hangUpStandIn);
        Print("  backend's own share", hangUpOwn);
    }
    reset();
    CloseHandle(g_connected);
    return 0;
}
