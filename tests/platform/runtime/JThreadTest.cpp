#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include "JMutex.h"
#include "JSignal.h"
#include "JThread.h"
#include "TestSupport.h"

namespace {

// A thread whose run operation counts its runs and then, as asked, waits for its gate, throws,
// or returns at once.
class ProbeThread : public JThread {
public:
    enum class Mode { kReturn, kWaitForGate, kThrow, kHoldLockAndWait };

    explicit ProbeThread(Mode mode) : m_mode(mode) {}
    // The members must outlive the thread: end it before they go.
    ~ProbeThread() override {
        m_gate.Set();
        WaitForExit(JSignal::kInfinite);
    }

    void* Thread() override {
        ThreadStarted();
        ++m_nRuns;
        switch (m_mode) {
            case Mode::kReturn:
                break;
            case Mode::kWaitForGate:
                m_bEntered = true;
                m_gate.Wait(JSignal::kInfinite);
                break;
            case Mode::kThrow:
                throw std::runtime_error("escapes the run operation");
            case Mode::kHoldLockAndWait: {
                JMutexLock lock(m_mutex);
                m_bEntered = true;
                m_gate.Wait(JSignal::kInfinite);
                break;
            }
        }
        m_bReturned = true;
        return nullptr;
    }

    const Mode m_mode;
    JSignal m_gate;
    JMutex m_mutex;
    std::atomic<int> m_nRuns{0};
    std::atomic<bool> m_bEntered{false};
    std::atomic<bool> m_bReturned{false};
};

using Mode = ProbeThread::Mode;

// What the runtime reports on stderr while it lives (it reports abandoned threads there).
class StderrCapture {
public:
    StderrCapture() { ::testing::internal::CaptureStderr(); }
    ~StderrCapture() {
        if (!m_bTaken) {
            ::testing::internal::GetCapturedStderr();
        }
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string Take() {
        m_bTaken = true;
        return ::testing::internal::GetCapturedStderr();
    }

private:
    bool m_bTaken = false;
};

TEST(JThreadTest, StartRunsThreadOnceAndIsRunningEndsWithIt) {
    ProbeThread thread(Mode::kWaitForGate);
    ASSERT_EQ(thread.Start(), 0);
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return thread.m_bEntered.load(); }));
    EXPECT_TRUE(thread.IsRunning());
    thread.m_gate.Set();
    EXPECT_TRUE(dialup_test::WaitUntil([&] { return !thread.IsRunning(); }));
    EXPECT_EQ(thread.m_nRuns.load(), 1);
    EXPECT_TRUE(thread.m_bReturned.load());
}

TEST(JThreadTest, StartWhileRunningIsRefused) {
    ProbeThread thread(Mode::kWaitForGate);
    ASSERT_EQ(thread.Start(), 0);
    EXPECT_EQ(thread.Start(), -1);
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return thread.m_bEntered.load(); }));
    EXPECT_EQ(thread.Start(), -1);
    thread.m_gate.Set();
    EXPECT_TRUE(thread.WaitForExit(JSignal::kInfinite));
    EXPECT_EQ(thread.m_nRuns.load(), 1);
}

TEST(JThreadTest, RestartsAfterItsThreadEnded) {
    ProbeThread thread(Mode::kReturn);
    constexpr int kStarts = 20;
    for (int i = 0; i < kStarts; ++i) {
        SCOPED_TRACE("start " + std::to_string(i));
        ASSERT_EQ(thread.Start(), 0);
        // Restart as soon as the thread reports its end: Start itself collects the old thread.
        ASSERT_TRUE(dialup_test::WaitUntil([&] { return !thread.IsRunning(); }));
    }
    EXPECT_TRUE(thread.WaitForExit(JSignal::kInfinite));
    EXPECT_EQ(thread.m_nRuns.load(), kStarts);
}

TEST(JThreadTest, WaitForExitOfANeverStartedThreadReturnsAtOnce) {
    dialup_test::VirtualClock clock;
    ProbeThread thread(Mode::kReturn);
    EXPECT_TRUE(thread.WaitForExit(1000));
    EXPECT_EQ(clock.NowMs(), 0u);
    EXPECT_FALSE(thread.IsRunning());
}

TEST(JThreadTest, WaitForExitIsBoundedOnTheVirtualClock) {
    dialup_test::VirtualClock clock;
    ProbeThread thread(Mode::kWaitForGate);
    ASSERT_EQ(thread.Start(), 0);
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return thread.m_bEntered.load(); }));
    const uint64_t before = clock.NowMs();
    EXPECT_FALSE(thread.WaitForExit(3000));
    EXPECT_EQ(clock.NowMs(), before + 3000);
    EXPECT_TRUE(thread.IsRunning());
    thread.m_gate.Set();
    EXPECT_TRUE(thread.WaitForExit(JSignal::kInfinite));
    EXPECT_FALSE(thread.IsRunning());
}

TEST(JThreadTest, KillOfANotRunningThreadSucceeds) {
    ProbeThread never(Mode::kReturn);
    EXPECT_EQ(never.Kill(), 0);

    ProbeThread ended(Mode::kReturn);
    ASSERT_EQ(ended.Start(), 0);
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return !ended.IsRunning(); }));
    EXPECT_EQ(ended.Kill(), 0);
}

// Kill must end a thread that waits forever, on the real clock and on the virtual one (the
// unwinding of a killed thread is real work whatever clock the waits run on).
TEST(JThreadTest, KillEndsAThreadBlockedInASignalWait) {
    for (bool bVirtual : {false, true}) {
        SCOPED_TRACE(bVirtual ? "virtual clock" : "real clock");
        std::optional<dialup_test::VirtualClock> clock;
        if (bVirtual) {
            clock.emplace();
        }
        ProbeThread thread(Mode::kWaitForGate);
        ASSERT_EQ(thread.Start(), 0);
        ASSERT_TRUE(dialup_test::WaitUntil([&] { return thread.m_bEntered.load(); }));
        EXPECT_EQ(thread.Kill(), 0) << "0 means ended and collected, not abandoned";
        EXPECT_FALSE(thread.IsRunning());
        EXPECT_FALSE(thread.m_bReturned.load());
        // The wait gave its lock back while unwinding: the signal still works.
        thread.m_gate.Set();
        EXPECT_TRUE(thread.m_gate.Wait(0));
    }
}

TEST(JThreadTest, KilledThreadReleasesTheLocksItsScopesHeld) {
#if defined(_WIN32)
    GTEST_SKIP() << "Kill is TerminateThread on Windows: the thread is not unwound, and a critical section it "
                    "held stays held for good";
#endif
    ProbeThread thread(Mode::kHoldLockAndWait);
    ASSERT_EQ(thread.Start(), 0);
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return thread.m_bEntered.load(); }));
    ASSERT_EQ(thread.Kill(), 0);
    // Would hang (up to the test's timeout) if the unwinding had skipped the lock's scope.
    thread.m_mutex.Lock();
    thread.m_mutex.Unlock();
    // And the object can run again.
    ASSERT_EQ(thread.Start(), 0);
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return thread.m_nRuns.load() == 2; }));
    thread.m_gate.Set();
    EXPECT_TRUE(thread.WaitForExit(JSignal::kInfinite));
}

TEST(JThreadTest, ExceptionEscapingThreadEndsItLikeAReturn) {
    ProbeThread thread(Mode::kThrow);
    ASSERT_EQ(thread.Start(), 0);
    EXPECT_TRUE(thread.WaitForExit(JSignal::kInfinite));
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.m_nRuns.load(), 1);
    EXPECT_FALSE(thread.m_bReturned.load());
    ASSERT_EQ(thread.Start(), 0);
    EXPECT_TRUE(thread.WaitForExit(JSignal::kInfinite));
    EXPECT_EQ(thread.m_nRuns.load(), 2);
}

TEST(JThreadTest, DestroyingAnObjectWhoseThreadEndedJoinsIt) {
    auto* pThread = new ProbeThread(Mode::kReturn);
    ASSERT_EQ(pThread->Start(), 0);
    ASSERT_TRUE(dialup_test::WaitUntil([&] { return !pThread->IsRunning(); }));
    StderrCapture stderrCapture;
    delete pThread;  // a thread left unjoined here is reported by the thread sanitizer build
    EXPECT_EQ(stderrCapture.Take().find("abandoned"), std::string::npos);
}

}  // namespace
