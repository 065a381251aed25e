// The device list is simulated: tests and the simulated host describe it through the
// OSADAPTSIM_ functions, and every enumeration lays it out in the caller's buffer exactly as the
// system library would, zero-filled around it, so that a reader sees nothing left over.
#include "OS_Adapt.h"

#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "OS_AdaptSim.h"

namespace {

// Keeps one process-wide simulated device list and answers enumerations from it. The exported
// functions forward to a single CAdaptSimulation object, whose state is read and changed under one
// mutex, so an enumeration sees a consistent snapshot. That state is a list of devices with their
// port names, raw overrides laid over it, an injected failure result and a record of calls. An
// enumeration records the call, then checks its arguments, then the injected failure, and only
// then writes the buffer: first the list, then the overrides.
constexpr const char* kDefaultPortName = "Simulated Modem";
constexpr size_t kPortNameBytes = sizeof(_OS_ADAPT_PORTINFO::szPortName);

using PortName = std::array<char, kPortNameBytes>;

bool IsDeviceSlot(int device) { return device >= 0 && device < kOSAdaptMaxDevices; }
bool IsPortSlot(int port) { return port >= 0 && port < kOSAdaptMaxPorts; }

// True when the name and its NUL fit a port name field. Reads no further than its NUL or the
// field's size, whichever comes first, so an unterminated name is never overrun.
bool FitsPortField(const char* name) {
    // With a 256-byte field, a 255-character name has its NUL at index 255 and fits; a
    // 256-character name has none within the field and is refused.
    for (size_t i = 0; i < kPortNameBytes; ++i) {
        if (name[i] == '\0') {
            return true;
        }
    }
    return false;
}

// Methods ending in Locked expect m_mutex to be held. The mutex is not recursive, so public
// methods call those and not one another.
class CAdaptSimulation {
public:
    // No lock is needed here: no other thread can reach the object before its construction ends.
    CAdaptSimulation() { ResetLocked(); }

    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ResetLocked();
    }

    void ClearDevices() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ClearDevicesLocked();
    }

    int AddDevice() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // This cap keeps Enumerate's index into buffer->devices in range.
        if (m_vecDevices.size() >= static_cast<size_t>(kOSAdaptMaxDevices)) {
            return -1;
        }
        m_vecDevices.emplace_back();
        return static_cast<int>(m_vecDevices.size() - 1);
    }

    int AddPort(int device, const char* name) {
        // Must precede FitsPortField, which dereferences the name.
        if (name == nullptr) {
            return -1;
        }
        if (!FitsPortField(name)) {
            return -1;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked against the listed devices, not the buffer's slots, and under the lock because
        // another thread may clear the list.
        if (device < 0 || static_cast<size_t>(device) >= m_vecDevices.size()) {
            return -1;
        }
        std::vector<std::string>& ports = m_vecDevices[static_cast<size_t>(device)];
        if (ports.size() >= static_cast<size_t>(kOSAdaptMaxPorts)) {
            return -1;
        }
        ports.emplace_back(name);
        return static_cast<int>(ports.size() - 1);
    }

    void SetFailure(int result) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_iFailure = result;
    }

    void SetRawDeviceCount(int32_t count) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A separate flag is needed because any count, 0 and negative ones included, is a valid
        // raw value.
        m_bRawDeviceCount = true;
        m_iRawDeviceCount = count;
    }

    int SetRawPortCount(int device, int32_t count) {
        // Enumerate indexes the buffer with the stored slot unchecked, so a bad one must be
        // stopped here.
        if (!IsDeviceSlot(device)) {
            return -1;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapRawPortCounts[device] = count;
        return 0;
    }

    int SetRawPortName(int device, int port, const char* name256) {
        if (!IsDeviceSlot(device) || !IsPortSlot(port) || name256 == nullptr) {
            return -1;
        }
        PortName bytes;
        // Reads the full field size even past a NUL, so name256 must point to that many readable
        // bytes.
        std::memcpy(bytes.data(), name256, bytes.size());
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapRawPortNames[std::make_pair(device, port)] = bytes;
        return 0;
    }

    int CallCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_iCallCount;
    }

    int LastKind() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_iLastKind;
    }

    int Enumerate(int kind, _OS_ADAPT_DEVICEBUFFER* buffer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stops at the largest int, since signed overflow is undefined.
        if (m_iCallCount < std::numeric_limits<int>::max()) {
            ++m_iCallCount;
        }
        m_iLastKind = kind;
        // Tested before the injected failure, so a bad argument yields kOSAdaptEnumFailure
        // whatever SetFailure stored.
        if (buffer == nullptr || kind != kOSAdaptEnumKindModem) {
            return kOSAdaptEnumFailure;
        }
        if (m_iFailure != kOSAdaptEnumSuccess) {
            return m_iFailure;
        }
        // Comes after the last failure return, which is what leaves the buffer untouched on
        // failure.
        std::memset(buffer, 0, sizeof(*buffer));
        buffer->iDeviceCount = static_cast<int32_t>(m_vecDevices.size());
        for (size_t i = 0; i < m_vecDevices.size(); ++i) {
            const std::vector<std::string>& ports = m_vecDevices[i];
            _OS_ADAPT_DEVICEINFO& info = buffer->devices[i];
            info.iPortCount = static_cast<int32_t>(ports.size());
            for (size_t j = 0; j < ports.size(); ++j) {
                // AddPort kept every name shorter than its field, so the NUL fits.
                std::memcpy(info.ports[j].szPortName, ports[j].c_str(), ports[j].size() + 1);
            }
        }
        // Overrides come after the list so that they win: with one listed device and a raw count
        // of 100, the field reads 100 while only slot 0 was filled from the list.
        if (m_bRawDeviceCount) {
            buffer->iDeviceCount = m_iRawDeviceCount;
        }
        for (const auto& entry : m_mapRawPortCounts) {
            buffer->devices[entry.first].iPortCount = entry.second;
        }
        // Replaces the whole field but raises no count: a name put in an unlisted slot stays
        // outside iPortCount unless that is set raw too.
        for (const auto& entry : m_mapRawPortNames) {
            char* field = buffer->devices[entry.first.first].ports[entry.first.second].szPortName;
            std::memcpy(field, entry.second.data(), entry.second.size());
        }
        return kOSAdaptEnumSuccess;
    }

private:
    void ClearDevicesLocked() {
        m_vecDevices.clear();
        m_bRawDeviceCount = false;
        m_iRawDeviceCount = 0;
        m_mapRawPortCounts.clear();
        m_mapRawPortNames.clear();
    }

    // Clearing first leaves exactly one device, at index 0, with one port.
    void ResetLocked() {
        ClearDevicesLocked();
        m_vecDevices.push_back(std::vector<std::string>{kDefaultPortName});
        m_iFailure = kOSAdaptEnumSuccess;
        m_iCallCount = 0;
        m_iLastKind = 0;
    }

    // Guards all the members below.
    std::mutex m_mutex;
    // The outer index is the device slot, the inner one the port slot.
    std::vector<std::vector<std::string>> m_vecDevices;
    int m_iFailure = kOSAdaptEnumSuccess;
    bool m_bRawDeviceCount = false;
    int32_t m_iRawDeviceCount = 0;
    // Keyed by device slot; a slot without an entry keeps the count from the list.
    std::map<int, int32_t> m_mapRawPortCounts;
    std::map<std::pair<int, int>, PortName> m_mapRawPortNames;
    int m_iCallCount = 0;
    int m_iLastKind = 0;
};

// The local static is built on first use, and the language makes that safe when several threads
// arrive at once.
CAdaptSimulation& Simulation() {
    static CAdaptSimulation s_simulation;
    return s_simulation;
}

}  // namespace

extern "C" {

OS_ADAPT_API int DIALUP_CALL OS_ADAPT_EnumDevicePortInfo(int kind, _OS_ADAPT_DEVICEBUFFER* buffer) {
    return Simulation().Enumerate(kind, buffer);
}

OS_ADAPT_API void DIALUP_CALL OSADAPTSIM_Reset(void) { Simulation().Reset(); }

OS_ADAPT_API void DIALUP_CALL OSADAPTSIM_ClearDevices(void) { Simulation().ClearDevices(); }

OS_ADAPT_API int DIALUP_CALL OSADAPTSIM_AddDevice(void) { return Simulation().AddDevice(); }

OS_ADAPT_API int DIALUP_CALL OSADAPTSIM_AddPort(int device, const char* name) {
    return Simulation().AddPort(device, name);
}

OS_ADAPT_API void DIALUP_CALL OSADAPTSIM_SetFailure(int result) { Simulation().SetFailure(result); }

OS_ADAPT_API void DIALUP_CALL OSADAPTSIM_SetRawDeviceCount(int32_t count) { Simulation().SetRawDeviceCount(count); }

OS_ADAPT_API int DIALUP_CALL OSADAPTSIM_SetRawPortCount(int device, int32_t count) {
    return Simulation().SetRawPortCount(device, count);
}

OS_ADAPT_API int DIALUP_CALL OSADAPTSIM_SetRawPortName(int device, int port, const char* name256) {
    return Simulation().SetRawPortName(device, port, name256);
}

OS_ADAPT_API int DIALUP_CALL OSADAPTSIM_GetCallCount(void) { return Simulation().CallCount(); }

// A call with kind 0 also leaves 0 here; the call count tells it from no call.
OS_ADAPT_API int DIALUP_CALL OSADAPTSIM_GetLastKind(void) { return Simulation().LastKind(); }

}  // extern "C"
