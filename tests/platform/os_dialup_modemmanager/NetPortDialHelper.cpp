// The dial of the net-port tests, in a process of its own that the test starts inside the
// network namespace it made, so that the backend applies the bearer's configuration there and
// the test process stays in the root namespace.
//
// netport_dial_helper [--no-net-admin] [--no-dial | --dial-async] [--setting KEY=VALUE]...
// Dials the first modem at once, without a callback (the call returns the outcome), and writes
// "dialled RC ERROR HANDLE MICROSECONDS"; with --no-dial it only lists what Init took over, as
// "listed 0 COUNT HANDLE NAME" (as relaunch below); with --dial-async it dials with a callback,
// which returns at once, and writes "dialling RC HANDLE" (the dial goes on meanwhile). Then
// reads commands, one a line, and answers each:
//   hangup   -> "hungup RC STATE"                   (OS_DIALUP_Disconnect)
//   waitdown -> "down STATE" once a Disconnected event came (bounded: "down timeout")
//   link     -> "link RC TEXT"                      (OS_DIALUP_MM_GetPppLink of the mock's bearer:
//                                                    the link of the library's own that status shows)
//   relaunch -> "relaunched INIT COUNT HANDLE NAME"  (OS_DIALUP_MM_LeaveLinksUp, OS_DIALUP_Free, a
//                                                    fresh OS_DIALUP_Init: the connections it lists,
//                                                    the first one's handle and entry name; later
//                                                    commands act on that handle)
//   quit     -> "freed RC"                          (OS_DIALUP_Free), and exits
// --no-net-admin drops CAP_NET_ADMIN from every set (and the bounding set) before the dial.
// --setting gives the library a [ModemManager] setting (dial_timeout_ms, dhcp_client_path, ...).
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "GlobalFunction.h"
#include "OSDialUp/OS_DialUp_Interface.h"

// Exported by the library beside the OS_DIALUP_ functions (no header declares it).
extern "C" int DIALUP_CALL OS_DIALUP_MM_GetPppLink(const char* bearerPath, char* buffer, int bufferBytes);
extern "C" int DIALUP_CALL OS_DIALUP_MM_LeaveLinksUp(void);

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
int g_downEvents = 0;
std::map<std::string, std::string> g_settings;  // of [ModemManager], written before Init only

int ReadSetting(void*, const char* section, const char* key, char* buffer, int capacity) {
    if (std::string(section) != "ModemManager") return 0;
    auto it = g_settings.find(key);
    if (it == g_settings.end()) return 0;
    const int length = static_cast<int>(it->second.size());
    if (buffer != nullptr) std::memcpy(buffer, it->second.data(), static_cast<size_t>(std::min(length, capacity)));
    return length;
}

void DIALUP_CALL OnEvent(int32_t event, uint16_t) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (event == OS_DIALUP_Disconnected) ++g_downEvents;
    g_changed.notify_all();
}

// The progress of a dial made with a callback: nothing to do with it here.
void DIALUP_CALL OnProgress(int32_t, uint16_t) {}

bool DropNetAdmin() {
    if (prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0) return false;
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t bit = 1u << (CAP_NET_ADMIN % 32);
    data[CAP_NET_ADMIN / 32].effective &= ~bit;
    data[CAP_NET_ADMIN / 32].permitted &= ~bit;
    data[CAP_NET_ADMIN / 32].inheritable &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

void SetField(WideChar* field, size_t count, const std::u16string& text) {
    for (size_t i = 0; i < count - 1 && i < text.size(); ++i) field[i] = static_cast<WideChar>(text[i]);
}

int32_t StateOf(OS_DIALUP_HCONN handle) {
    DialUpStateInfo info{};
    uint32_t error = 0;
    if (OS_DIALUP_GetConnectionState(handle, &info, &error) != 0) return -1;
    return info.enDialupState;
}

// "COUNT HANDLE NAME" of the connections the library lists: the first one's handle (also in
// *handle, 0 when there is none) and entry name ("-" for none).
std::string ListFirst(OS_DIALUP_HCONN* handle) {
    uint32_t enumError = 0;
    OS_DIALUP_CONNECTIONS* block = nullptr;
    int count = 0;
    std::string name = "-";
    *handle = 0;
    if (OS_DIALUP_EnumConnections(&block, &enumError) == 0 && block != nullptr) {
        count = std::max(0, std::min(block->iCount, OS_DIALUP_MAX_CONNECTIONS));
        if (count > 0) {
            *handle = block->hConn[0];
            name.clear();
            for (const WideChar* c = block->entries[0].wszProfileName; *c != 0 && name.size() < 249; ++c) {
                name.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
            }
        }
        OS_DIALUP_ReleaseConnections(block, &enumError);
    }
    return std::to_string(count) + " " + std::to_string(static_cast<unsigned long long>(*handle)) + " " + name;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool dropNetAdmin = false;
    bool noDial = false;
    bool dialAsync = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-net-admin") {
            dropNetAdmin = true;
        } else if (arg == "--no-dial") {
            noDial = true;
        } else if (arg == "--dial-async") {
            dialAsync = true;
        } else if (arg == "--setting" && i + 1 < argc) {
            const std::string setting = argv[++i];
            const size_t equals = setting.find('=');
            if (equals != std::string::npos) g_settings[setting.substr(0, equals)] = setting.substr(equals + 1);
        }
    }
    CGlobalFunction::SetSettingsSource(&ReadSetting, nullptr);
    if (dropNetAdmin && !DropNetAdmin()) {
        std::printf("capability-drop-failed\n");
        return 2;
    }
    const int init = OS_DIALUP_Init();
    if (init != 0) {
        std::printf("init %d\n", init);
        return 3;
    }
    uint32_t error = 0;
    OS_DIALUP_RegisterEvent(&OnEvent, &error);
    OS_DIALUP_HCONN handle = 0;
    if (noDial) {
        std::printf("listed 0 %s\n", ListFirst(&handle).c_str());
    } else if (dialAsync) {
        DialParams params{};
        SetField(params.wszProfileName, 256, u"NetPort");
        SetField(params.wszApn, 128, u"internet");
        const int rc = OS_DIALUP_Connect(&params, 0, &OnProgress, &handle, &error);
        std::printf("dialling %d %llu\n", rc, static_cast<unsigned long long>(handle));
    } else {
        DialParams params{};
        SetField(params.wszProfileName, 256, u"NetPort");
        SetField(params.wszPhoneNumber, 32, u"*99#");
        SetField(params.wszApn, 128, u"internet");
        error = 0;
        const auto start = std::chrono::steady_clock::now();
        const int rc = OS_DIALUP_Connect(&params, 0, nullptr, &handle, &error);
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        std::printf("dialled %d %u %llu %lld\n", rc, error, static_cast<unsigned long long>(handle),
                    static_cast<long long>(took.count()));
    }
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "hangup") {
            uint32_t hangError = 0;
            const int hung = OS_DIALUP_Disconnect(handle, &hangError);
            std::printf("hungup %d %d\n", hung, StateOf(handle));
        } else if (command == "waitdown") {
            std::unique_lock<std::mutex> lock(g_mutex);
            const bool down = g_changed.wait_for(lock, std::chrono::seconds(10), [] { return g_downEvents > 0; });
            lock.unlock();
            if (down) {
                std::printf("down %d\n", StateOf(handle));
            } else {
                std::printf("down timeout\n");
            }
        } else if (command == "link") {
            char buffer[512] = {};
            const int got = OS_DIALUP_MM_GetPppLink("/org/freedesktop/ModemManager1/Bearer/0", buffer, sizeof(buffer));
            std::printf("link %d %s\n", got, buffer);
        } else if (command == "relaunch") {
            OS_DIALUP_MM_LeaveLinksUp();
            OS_DIALUP_Free();
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                g_downEvents = 0;
            }
            const int again = OS_DIALUP_Init();
            uint32_t enumError = 0;
            OS_DIALUP_RegisterEvent(&OnEvent, &enumError);
            std::printf("relaunched %d %s\n", again, ListFirst(&handle).c_str());
        } else if (command == "quit") {
            break;
        }
    }
    std::printf("freed %d\n", OS_DIALUP_Free());
    return 0;
}
