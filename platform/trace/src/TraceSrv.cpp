// Lines go into a memory buffer that is written out when it fills, on every level-1 line, on
// request and at unload: a notification's budget is a few microseconds, so an ordinary line
// never makes its thread wait for the disk, and there is no timer thread to stop.
#include "TraceSrv.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <functional>

namespace {

// A flush threshold, not a cap: the size is tested after appending, so the buffer can exceed it by
// part of a line.
constexpr size_t kBufferBytes = 64 * 1024;

// Collects formatted lines and writes them to one file. The public methods take m_mutex; the
// private ones expect it to be held already, and calling a public one from them would deadlock.
class TraceFile {
public:
    ~TraceFile() { Close(); }

    int Open(const char* path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Comes before the error is reset, so a failure while finishing the previous file is not
        // charged to the new one.
        CloseLocked();
        // An explicit Open, even a failed one, rules out the environment variable from then on.
        m_bEnvironmentChecked = true;
        m_iError = 0;
        if (path == nullptr || *path == '\0') {
            m_iError = ENOENT;
            return -1;
        }
        OpenLocked(path);
        return m_pFile != nullptr ? 0 : -1;
    }

    int LastError() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_iError;
    }

    void Close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        CloseLocked();
    }

    void Flush() {
        std::lock_guard<std::mutex> lock(m_mutex);
        FlushLocked();
    }

    void SetFlushEveryLine(bool bEnabled) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bFlushEveryLine = bEnabled;
    }

    void Write(int level, const char* module, const char* text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Looked up once, on the first write. If the variable is unset then, setting it later has
        // no effect.
        if (!m_bEnvironmentChecked) {
            m_bEnvironmentChecked = true;
            const char* path = std::getenv("DIALUP_TRACE");
            if (path != nullptr && *path != '\0') {
                OpenLocked(path);
            }
        }
        // Without a file nothing is formatted or buffered, so lines traced before an Open do not
        // turn up in it later.
        if (m_pFile == nullptr) {
            return;
        }
        AppendLine(level, module, text);
        if (m_bFlushEveryLine || level == 1 || m_buffer.size() >= kBufferBytes) {
            FlushLocked();
        }
    }

private:
    void AppendLine(int level, const char* module, const char* text) {
        using namespace std::chrono;
        const auto now = system_clock::now();
        const std::time_t seconds = system_clock::to_time_t(now);
        // The part of the current second, padded to three digits in the stamp: 42 ms prints as
        // .042.
        const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
        std::tm parts{};
#if defined(_WIN32)
        localtime_s(&parts, &seconds);
#else
        localtime_r(&seconds, &parts);
#endif
        char stamp[48];
        std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d.%03d", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                      static_cast<int>(millis));
        m_buffer += stamp;
        m_buffer += " [";
        // Shortens the thread id to a label of at most five digits. Two threads can share one, so
        // it helps reading but is no unique key.
        m_buffer += std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()) % 100000);
        m_buffer += "] ";
        m_buffer += std::to_string(level);
        m_buffer += ' ';
        m_buffer += module != nullptr ? module : "";
        m_buffer += ": ";
        m_buffer += text != nullptr ? text : "";
        m_buffer += '\n';
    }

    void OpenLocked(const char* path) {
        // Append mode keeps what earlier runs wrote.
        m_pFile = std::fopen(path, "a");
        // The first error is kept, as later ones are often mere consequences. EIO stands in when
        // the library left errno at 0, because 0 would read as no failure.
        if (m_pFile == nullptr && m_iError == 0) {
            m_iError = errno != 0 ? errno : EIO;
        }
    }

    void FlushLocked() {
        if (m_pFile != nullptr && !m_buffer.empty()) {
            // Cleared so that a stale value from an unrelated call is not recorded as the cause.
            errno = 0;
            // fwrite may only fill the stdio buffer, so fflush is needed to bring a failure to
            // light here.
            const bool bWritten = std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_pFile) == m_buffer.size() &&
                                  std::fflush(m_pFile) == 0;
            if (!bWritten) {
                if (m_iError == 0) {
                    m_iError = errno != 0 ? errno : EIO;
                }
                std::fclose(m_pFile);
                // From here on Write returns early until a new Open succeeds.
                m_pFile = nullptr;
            }
        }
        // Emptied after a failure too, so old lines neither pile up nor end up in the next file.
        m_buffer.clear();
    }

    void CloseLocked() {
        FlushLocked();
        // Tested again because a failed flush has already closed the file.
        if (m_pFile != nullptr) {
            if (std::fclose(m_pFile) != 0 && m_iError == 0) {
                m_iError = errno != 0 ? errno : EIO;
            }
            m_pFile = nullptr;
        }
    }

    std::mutex m_mutex;
    std::FILE* m_pFile = nullptr;
    std::string m_buffer;
    bool m_bFlushEveryLine = false;
    bool m_bEnvironmentChecked = false;
    int m_iError = 0;
};

// Its destructor writes out what is still buffered when the library is unloaded or the process
// exits normally.
TraceFile g_traceFile;

// Separate from the file's mutex, so a slow sink does not block Flush or Close.
std::mutex g_sinkMutex;
TraceSrvSink g_sink = nullptr;
void* g_sinkContext = nullptr;

}  // namespace

extern "C" {

void DIALUP_CALL TraceSrv_Trace(int level, const char* module, const char* text) {
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        if (g_sink != nullptr) {
            // Runs with g_sinkMutex held, which keeps calls one at a time. A sink must therefore
            // not call TraceSrv_Trace or TraceSrv_SetSink itself.
            g_sink(g_sinkContext, level, module != nullptr ? module : "", text != nullptr ? text : "");
        }
    }
    // Outside the sink lock, so lines from two threads may reach the file in a different order
    // than the sink.
    g_traceFile.Write(level, module, text);
}

int TraceSrv_Open(const char* path) { return g_traceFile.Open(path); }

void TraceSrv_Close(void) { g_traceFile.Close(); }

void TraceSrv_Flush(void) { g_traceFile.Flush(); }

int TraceSrv_LastError(void) { return g_traceFile.LastError(); }

void TraceSrv_SetFlushEveryLine(int enabled) { g_traceFile.SetFlushEveryLine(enabled != 0); }

void TraceSrv_SetSink(TraceSrvSink sink, void* context) {
    // Waits for a running sink call to finish, so once this returns the previous context is no
    // longer used and may be freed.
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink = sink;
    g_sinkContext = context;
}

}  // extern "C"
