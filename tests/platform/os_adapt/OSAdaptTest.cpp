/*
 * Checks a simulated modem enumeration by comparing the whole buffer it fills, byte for byte, with
 * an image built from hand-stated offsets. A test sets up the simulation through the OSADAPTSIM
 * calls, fills the buffer with a pattern, enumerates, and compares; a refused call is recognised
 * by the pattern still being in place. The simulation's device list, raw overrides, injected
 * failure and call counters are shared by the tests, so the fixture resets them before and after
 * each one. The last test changes that shared state from one thread while others enumerate.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OS_AdaptSim.h"

namespace {

// Layout of the enumeration buffer in bytes, stated independently of the record declarations.
constexpr size_t kBufferBytes = 286980;
// 128 bytes before the port count, 4 for the count, 16 ports of 264 bytes (4224) and 128 bytes
// after them make 4484. With the leading device count, 64 devices give 4 + 64 * 4484 = 286980.
constexpr size_t kDeviceBytes = 4484;
// The 256 name bytes are followed by 8 more, which the expected image keeps at zero.
constexpr size_t kPortBytes = 264;
constexpr size_t kNameBytes = 256;
constexpr size_t kDevicesOffset = 4;
constexpr size_t kPortCountInDevice = 128;
constexpr size_t kPortsInDevice = 132;
// Must not be zero: the expected image is zero nearly everywhere, so a zero fill would hide a byte
// the enumeration failed to clear.
constexpr unsigned char kFill = 0xA5;

size_t DeviceOffset(size_t device) { return kDevicesOffset + kDeviceBytes * device; }
size_t PortCountOffset(size_t device) { return DeviceOffset(device) + kPortCountInDevice; }
// Device 1, port 2 lies at 4 + 4484 + 132 + 2 * 264 = 5148. The indexes are not checked; callers
// stay below 64 and 16.
size_t PortNameOffset(size_t device, size_t port) { return DeviceOffset(device) + kPortsInDevice + kPortBytes * port; }

using Bytes = std::vector<unsigned char>;
using DeviceList = std::vector<std::vector<std::string>>;

// memcpy writes the value in the host's byte order and needs no alignment at the offset. Four
// bytes must be left from there on.
void PutInt32(Bytes& bytes, size_t offset, int32_t value) { std::memcpy(&bytes[offset], &value, sizeof(value)); }

// The buffer the enumeration should leave for a device list: zero everywhere but the counts
// and the NUL-terminated names.
Bytes ExpectedImage(const DeviceList& devices) {
    // Starting from zeros supplies the terminators, the bytes after each name and the unused
    // records, so the loops only place counts and characters.
    Bytes image(kBufferBytes, 0);
    PutInt32(image, 0, static_cast<int32_t>(devices.size()));
    for (size_t i = 0; i < devices.size(); ++i) {
        PutInt32(image, PortCountOffset(i), static_cast<int32_t>(devices[i].size()));
        for (size_t j = 0; j < devices[i].size(); ++j) {
            // Copies the characters without a NUL. A name of 255 bytes leaves the last byte of its
            // field zero; a longer one would lose its terminator here, so the lists in these tests
            // stop at 255.
            std::memcpy(&image[PortNameOffset(i, j)], devices[i][j].data(), devices[i][j].size());
        }
    }
    return image;
}

// Index of the first differing byte, or -1; keeps a failure message short.
long FirstDifference(const Bytes& actual, const Bytes& expected) {
    for (size_t i = 0; i < actual.size() && i < expected.size(); ++i) {
        if (actual[i] != expected[i]) {
            return static_cast<long>(i);
        }
    }
    // When one image is the start of the other, the shorter length is the first index that
    // differs: 10 bytes against 12 give 10.
    return actual.size() == expected.size() ? -1 : static_cast<long>(std::min(actual.size(), expected.size()));
}

// Gives each slot its own text, such as "Port 3.15", so a record written to the wrong place shows
// up in the comparison.
std::string PortNameFor(size_t device, size_t port) {
    return "Port " + std::to_string(device) + "." + std::to_string(port);
}

class OSAdaptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Refill and Raw treat the buffer as exactly this many bytes. A record of another size
        // would make them run past the end or miss bytes, so it stops the build.
        static_assert(sizeof(_OS_ADAPT_DEVICEBUFFER) == kBufferBytes, "");
        OSADAPTSIM_Reset();
        m_pBuffer.reset(new _OS_ADAPT_DEVICEBUFFER);
        Refill();
    }
    void TearDown() override { OSADAPTSIM_Reset(); }

    // Fills the buffer with a pattern that no enumeration writes, so untouched bytes show.
    void Refill() { std::memset(m_pBuffer.get(), kFill, kBufferBytes); }

    // Passes the fixture's buffer; the test for a null buffer calls the library function directly.
    int Enumerate(int kind = kOSAdaptEnumKindModem) { return OS_ADAPT_EnumDevicePortInfo(kind, m_pBuffer.get()); }

    // Returns a copy, so a later Refill or Enumerate does not change bytes already taken for
    // comparison.
    Bytes Raw() const {
        const unsigned char* first = reinterpret_cast<const unsigned char*>(m_pBuffer.get());
        return Bytes(first, first + kBufferBytes);
    }

    // Reads by byte offset and not through the declared field, so a field that moved in the
    // declaration makes the check fail.
    int32_t Int32At(size_t offset) const {
        int32_t value = 0;
        std::memcpy(&value, reinterpret_cast<const unsigned char*>(m_pBuffer.get()) + offset, sizeof(value));
        return value;
    }

    bool Untouched() const {
        const Bytes raw = Raw();
        for (unsigned char byte : raw) {
            if (byte != kFill) {
                return false;
            }
        }
        return true;
    }

    std::unique_ptr<_OS_ADAPT_DEVICEBUFFER> m_pBuffer;
};

// Replaces the simulated list. Each index returned must equal the position in the list, as the
// expected image is laid out by position. ASSERT_EQ returns from the function it stands in, which
// is why this helper returns void.
void Describe(const DeviceList& devices) {
    OSADAPTSIM_ClearDevices();
    for (size_t i = 0; i < devices.size(); ++i) {
        ASSERT_EQ(OSADAPTSIM_AddDevice(), static_cast<int>(i));
        for (size_t j = 0; j < devices[i].size(); ++j) {
            ASSERT_EQ(OSADAPTSIM_AddPort(static_cast<int>(i), devices[i][j].c_str()), static_cast<int>(j));
        }
    }
}

TEST_F(OSAdaptTest, DefaultIsOneDeviceWithOneSimulatedModemPort) {
    EXPECT_EQ(Enumerate(), kOSAdaptEnumSuccess);
    EXPECT_EQ(Int32At(0), 1);
    EXPECT_EQ(Int32At(PortCountOffset(0)), 1);
    EXPECT_EQ(FirstDifference(Raw(), ExpectedImage({{"Simulated Modem"}})), -1);
    // The count is 1 because SetUp's reset put it back to zero before this single call.
    EXPECT_EQ(OSADAPTSIM_GetCallCount(), 1);
    EXPECT_EQ(OSADAPTSIM_GetLastKind(), kOSAdaptEnumKindModem);
}

TEST_F(OSAdaptTest, DeviceListIsLaidOutAtItsByteOffsets) {
    const std::string longest(kNameBytes - 1, 'L');
    // Fills every slot: the last port starts at 4 + 63 * 4484 + 132 + 15 * 264 = 286588 and ends
    // 128 bytes before the end of the buffer.
    DeviceList full(64);
    for (size_t i = 0; i < full.size(); ++i) {
        for (size_t j = 0; j < 16; ++j) {
            full[i].push_back(PortNameFor(i, j));
        }
    }
    // The case with an empty middle device shows that a device without ports still takes its whole
    // record: the third device starts at 4 + 2 * 4484 = 8972.
    const struct {
        const char* label;
        DeviceList devices;
    } kCases[] = {
        {"no devices", {}},
        {"one device without ports", {{}}},
        {"three devices, the middle one without ports", {{"COM1", "COM2"}, {}, {"COM7", longest, "", "x"}}},
        {"64 devices of 16 ports", full},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        Describe(c.devices);
        // Without the refill, zeros and names left by the previous case could pass for output of
        // this one.
        Refill();
        ASSERT_EQ(Enumerate(), kOSAdaptEnumSuccess);
        EXPECT_EQ(Int32At(0), static_cast<int32_t>(c.devices.size()));
        for (size_t i = 0; i < c.devices.size(); ++i) {
            EXPECT_EQ(Int32At(PortCountOffset(i)), static_cast<int32_t>(c.devices[i].size())) << "device " << i;
        }
        EXPECT_EQ(FirstDifference(Raw(), ExpectedImage(c.devices)), -1);
    }
}

TEST_F(OSAdaptTest, ListBeyondTheBufferOrMalformedPortsIsRefused) {
    OSADAPTSIM_ClearDevices();
    for (int i = 0; i < kOSAdaptMaxDevices; ++i) {
        ASSERT_EQ(OSADAPTSIM_AddDevice(), i);
    }
    EXPECT_EQ(OSADAPTSIM_AddDevice(), -1);
    // Fills device 5 completely, so the first case below is refused for lack of room alone, its
    // name being valid.
    for (int j = 0; j < kOSAdaptMaxPorts; ++j) {
        ASSERT_EQ(OSADAPTSIM_AddPort(5, "P"), j);
    }
    // 255 characters and a NUL just fill the field; 256 characters leave no room for the NUL.
    const std::string fits(kNameBytes - 1, 'a');
    const std::string tooLong(kNameBytes, 'b');
    const struct {
        const char* label;
        int device;
        const char* name;
        int expected;
    } kCases[] = {
        {"device with 16 ports", 5, "P", -1},
        {"negative device", -1, "P", -1},
        {"device not listed", kOSAdaptMaxDevices, "P", -1},
        {"null name", 0, nullptr, -1},
        {"name filling its field without the NUL", 0, tooLong.c_str(), -1},
        {"longest name that fits", 0, fits.c_str(), 0},
        {"empty name", 0, "", 1},
    };
    // The order of the cases matters, since a success returns the new port's index. Refused names
    // take no slot, so the longest name gets index 0 on device 0 and the empty one index 1.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(OSADAPTSIM_AddPort(c.device, c.name), c.expected);
    }
    ASSERT_EQ(Enumerate(), kOSAdaptEnumSuccess);
    EXPECT_EQ(Int32At(0), kOSAdaptMaxDevices);
    EXPECT_EQ(Int32At(PortCountOffset(0)), 2);
    EXPECT_EQ(Int32At(PortCountOffset(5)), kOSAdaptMaxPorts);
}

TEST_F(OSAdaptTest, OtherKindsAndNullBufferFailWithoutWriting) {
    const struct {
        const char* label;
        int kind;
        bool bNullBuffer;
    } kCases[] = {
        {"kind 0", 0, false},
        {"kind 2", 2, false},
        {"negative kind", -1, false},
        {"largest kind", std::numeric_limits<int>::max(), false},
        {"modem kind, null buffer", kOSAdaptEnumKindModem, true},
        {"kind 2, null buffer", 2, true},
    };
    int calls = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        Refill();
        const int result = OS_ADAPT_EnumDevicePortInfo(c.kind, c.bNullBuffer ? nullptr : m_pBuffer.get());
        EXPECT_NE(result, kOSAdaptEnumSuccess);
        EXPECT_EQ(result, kOSAdaptEnumFailure);
        EXPECT_TRUE(Untouched());
        // A refused call is counted and its kind recorded as well, even with a null buffer.
        EXPECT_EQ(OSADAPTSIM_GetCallCount(), ++calls);
        EXPECT_EQ(OSADAPTSIM_GetLastKind(), c.kind);
    }
}

TEST_F(OSAdaptTest, InjectedFailureIsReturnedUntilTurnedOff) {
    // Zero stands here as a failure like the others: it must come back unchanged and leave the
    // buffer alone.
    const int kResults[] = {kOSAdaptEnumFailure, 0, -1, 12345, std::numeric_limits<int>::min()};
    for (int failure : kResults) {
        SCOPED_TRACE(failure);
        OSADAPTSIM_SetFailure(failure);
        Refill();
        EXPECT_EQ(Enumerate(), failure);
        EXPECT_TRUE(Untouched());
        EXPECT_EQ(Enumerate(), failure) << "stays until changed";
    }
    // Setting the success value turns the injection off, and the comparison after it shows that
    // the device list came through the failures unchanged.
    OSADAPTSIM_SetFailure(kOSAdaptEnumSuccess);
    EXPECT_EQ(Enumerate(), kOSAdaptEnumSuccess);
    EXPECT_EQ(FirstDifference(Raw(), ExpectedImage({{"Simulated Modem"}})), -1);

    OSADAPTSIM_SetFailure(kOSAdaptEnumFailure);
    OSADAPTSIM_Reset();
    EXPECT_EQ(Enumerate(), kOSAdaptEnumSuccess) << "reset ends the failure";
}

TEST_F(OSAdaptTest, RawCountsAreWrittenAsGiven) {
    const struct {
        const char* label;
        int32_t deviceCount;
        int device;
        int32_t portCount;
    } kCases[] = {
        {"negative counts", -1, 0, -1},
        {"most negative counts", std::numeric_limits<int32_t>::min(), 0, std::numeric_limits<int32_t>::min()},
        {"one past the limits", kOSAdaptMaxDevices + 1, 0, kOSAdaptMaxPorts + 1},
        {"largest counts", std::numeric_limits<int32_t>::max(), 1, std::numeric_limits<int32_t>::max()},
        {"count on the last slot, no device listed there", 0, kOSAdaptMaxDevices - 1, 1000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        // Drops the raw values of the case before. Otherwise the count that the fourth case puts
        // on device 1 would still appear in the fifth.
        OSADAPTSIM_Reset();
        OSADAPTSIM_SetRawDeviceCount(c.deviceCount);
        ASSERT_EQ(OSADAPTSIM_SetRawPortCount(c.device, c.portCount), 0);
        Refill();
        ASSERT_EQ(Enumerate(), kOSAdaptEnumSuccess);
        // Raw counts replace only the numbers written. The listed name stays in its slot even
        // where the device count says 0, so the expected image is the default one with two
        // integers changed.
        Bytes expected = ExpectedImage({{"Simulated Modem"}});
        PutInt32(expected, 0, c.deviceCount);
        PutInt32(expected, PortCountOffset(static_cast<size_t>(c.device)), c.portCount);
        EXPECT_EQ(Int32At(0), c.deviceCount);
        EXPECT_EQ(Int32At(PortCountOffset(static_cast<size_t>(c.device))), c.portCount);
        EXPECT_EQ(FirstDifference(Raw(), expected), -1) << "nothing else changes";
    }
    // The device index is range-checked, while the count itself is taken as it comes.
    EXPECT_EQ(OSADAPTSIM_SetRawPortCount(-1, 1), -1);
    EXPECT_EQ(OSADAPTSIM_SetRawPortCount(kOSAdaptMaxDevices, 1), -1);
}

TEST_F(OSAdaptTest, UnterminatedPortNameIsWrittenAsGiven) {
    char name[kNameBytes];
    for (size_t i = 0; i < kNameBytes; ++i) {
        // The repeating alphabet leaves no NUL in the field, the last byte being 'V' (255 % 26 =
        // 21), and makes a copy shifted by a byte visible.
        name[i] = static_cast<char>('A' + i % 26);
    }
    const struct {
        const char* label;
        int device;
        int port;
    } kCases[] = {
        {"first slot, over the listed port", 0, 0},
        {"unlisted port of a listed device", 0, 3},
        {"last slot of the buffer", kOSAdaptMaxDevices - 1, kOSAdaptMaxPorts - 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        OSADAPTSIM_Reset();
        ASSERT_EQ(OSADAPTSIM_SetRawPortName(c.device, c.port, name), 0);
        Refill();
        ASSERT_EQ(Enumerate(), kOSAdaptEnumSuccess);
        Bytes expected = ExpectedImage({{"Simulated Modem"}});
        const size_t offset = PortNameOffset(static_cast<size_t>(c.device), static_cast<size_t>(c.port));
        // All 256 bytes are expected, with no terminator added. The port need not be listed: port
        // 3 of device 0 gets its name while the port count stays 1.
        std::memcpy(&expected[offset], name, kNameBytes);
        EXPECT_EQ(FirstDifference(Raw(), expected), -1) << "exactly the 256 bytes, and the field after it zero";
        EXPECT_EQ(Int32At(0), 1) << "counts stay those of the list";
    }
    const struct {
        const char* label;
        int device;
        int port;
        const char* name;
    } kRefused[] = {
        {"negative device", -1, 0, name},
        {"device past the buffer", kOSAdaptMaxDevices, 0, name},
        {"negative port", 0, -1, name},
        {"port past the device", 0, kOSAdaptMaxPorts, name},
        {"null name", 0, 0, nullptr},
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(OSADAPTSIM_SetRawPortName(c.device, c.port, c.name), -1);
    }
}

TEST_F(OSAdaptTest, ClearAndResetDropRawValues) {
    char name[kNameBytes];
    std::memset(name, 'Z', sizeof(name));
    // Device 2 is not in the default list, so these values can reach the buffer only as overrides.
    const auto SetRawValues = [&name]() {
        OSADAPTSIM_SetRawDeviceCount(-7);
        ASSERT_EQ(OSADAPTSIM_SetRawPortCount(2, 99), 0);
        ASSERT_EQ(OSADAPTSIM_SetRawPortName(2, 1, name), 0);
    };
    SetRawValues();
    OSADAPTSIM_ClearDevices();
    ASSERT_EQ(Enumerate(), kOSAdaptEnumSuccess);
    EXPECT_EQ(FirstDifference(Raw(), ExpectedImage({})), -1);

    // Set again because the clear above has already dropped them.
    SetRawValues();
    OSADAPTSIM_Reset();
    // Read before the next enumeration, which would raise the count to 1 and record its own kind.
    EXPECT_EQ(OSADAPTSIM_GetCallCount(), 0);
    EXPECT_EQ(OSADAPTSIM_GetLastKind(), 0);
    ASSERT_EQ(Enumerate(), kOSAdaptEnumSuccess);
    EXPECT_EQ(FirstDifference(Raw(), ExpectedImage({{"Simulated Modem"}})), -1);
}

// One thread rebuilds the list while others enumerate: every enumeration sees one of the
// states the list passes through, never a torn one.
TEST_F(OSAdaptTest, ConcurrentChangesAndEnumerationsStayConsistent) {
    constexpr int kRounds = 300;
    constexpr int kReaders = 3;
    // The list passes through the default device, no device, one device without ports, and one
    // device with COM9. The readers accept these states and count anything else as a failure.
    std::thread writer([]() {
        for (int round = 0; round < kRounds; ++round) {
            OSADAPTSIM_ClearDevices();
            const int device = OSADAPTSIM_AddDevice();
            OSADAPTSIM_AddPort(device, "COM9");
        }
    });
    std::vector<std::thread> readers;
    // Sized before the threads start, with one element for each reader, so no lock is needed.
    std::vector<int> failures(kReaders, 0);
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([r, &failures]() {
            // Each reader has its own buffer, so only the simulation's state is shared between the
            // threads.
            std::unique_ptr<_OS_ADAPT_DEVICEBUFFER> buffer(new _OS_ADAPT_DEVICEBUFFER);
            for (int round = 0; round < kRounds; ++round) {
                if (OS_ADAPT_EnumDevicePortInfo(kOSAdaptEnumKindModem, buffer.get()) != kOSAdaptEnumSuccess) {
                    ++failures[r];
                    continue;
                }
                const int32_t devices = buffer->iDeviceCount;
                const int32_t ports = devices == 1 ? buffer->devices[0].iPortCount : 0;
                // The default name is accepted too, because a reader may enumerate before the
                // writer's first clear.
                const bool bNameOk = ports == 0 || std::strcmp(buffer->devices[0].ports[0].szPortName, "COM9") == 0 ||
                                     std::strcmp(buffer->devices[0].ports[0].szPortName, "Simulated Modem") == 0;
                if (devices < 0 || devices > 1 || ports < 0 || ports > 1 || !bNameOk) {
                    ++failures[r];
                }
            }
        });
    }
    // Joining comes before the counters are read, so the readers' writes are complete and visible.
    writer.join();
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (int r = 0; r < kReaders; ++r) {
        EXPECT_EQ(failures[r], 0) << "reader " << r;
    }
    // 300 rounds of 3 readers give 900; a smaller number would mean that concurrent calls lost an
    // increment.
    EXPECT_EQ(OSADAPTSIM_GetCallCount(), kRounds * kReaders);
}

}  // namespace
