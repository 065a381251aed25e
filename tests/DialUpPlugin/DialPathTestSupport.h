// Helpers shared by the dial-path tests: profiles, a readable form of what a handler saw, and
// a thread that runs a call in the background.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ServiceFixture.h"

namespace dial_path_test {

inline std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) {
        out += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return out;
}

template <size_t N>
inline void Put(WideChar (&field)[N], const std::u16string& text) {
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, text.data(), std::min(N, text.size()) * sizeof(WideChar));
}

inline ProfileData MakeProfile(const std::u16string& name) {
    ProfileData data;
    std::memset(&data, 0, sizeof(data));
    Put(data.wszProfileName, name);
    return data;
}

inline std::string Show(const std::vector<SeenStatus>& set) {
    std::string text;
    for (const SeenStatus& seen : set) {
        if (!text.empty()) {
            text += " + ";
        }
        text += Narrow(seen.profileName) + "|" + Narrow(seen.deviceName) + "|" + std::to_string(seen.state) + "|" +
                std::to_string(seen.deviceType);
    }
    return text;
}

// A recording handler, recreated for every fresh service.
class Handler final : public RecordingHandler {};

struct Delivered {
    std::vector<std::u16string> messages;
    std::vector<std::string> statuses;
};

// A marker posted through both queues: once it has reached the handler from both, everything
// posted before it has been delivered.
inline const std::u16string kSync = u"#sync#";

// Posts one more marker (`syncs` counts those posted so far) and waits, bounded, until the
// handler has every marker from both queues. True when it did in time.
inline bool DeliverAllPosted(CDialUpServiceImpl& service, const RecordingHandler& handler, long& syncs) {
    ++syncs;
    service.PostSendingString(kSync);
    service.PostDialUpStatus(kSync, u"", kConnectStateNone);
    return dialup_test::WaitUntil([&handler, syncs] {
        const auto messages = handler.Messages();
        const auto statuses = handler.Statuses();
        const auto syncMessages = std::count(messages.begin(), messages.end(), kSync);
        const auto syncStatuses = std::count_if(statuses.begin(), statuses.end(), [](const auto& set) {
            return !set.empty() && set[0].profileName == kSync;
        });
        return syncMessages == syncs && syncStatuses == syncs;
    });
}

class Background {
public:
    explicit Background(std::function<void()> body)
        : m_thread([this, body] {
              body();
              m_bDone.store(true);
          }) {}
    ~Background() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool WaitDone() { return dialup_test::WaitUntil([this] { return m_bDone.load(); }); }

private:
    std::atomic<bool> m_bDone{false};
    std::thread m_thread;
};

}  // namespace dial_path_test
