// What every piece of code over the modem daemon needs from GLib: ownership of the objects GLib
// hands over, text conversion to and from the 16-bit records, a private connection to the system
// bus, and a GLib main loop on a thread of its own that everything reaches through one queue.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DialUpAbi.h"

namespace mm_support {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
struct GErrorFree {
    void operator()(GError* p) const {
        if (p != nullptr) g_error_free(p);
    }
};
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
struct GVariantUnref {
    void operator()(GVariant* p) const {
        if (p != nullptr) g_variant_unref(p);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// The text of a fixed 16-bit field (read up to its terminator or its end) as UTF-8; empty when
// it is not valid UTF-16.
std::string FieldToUtf8(const WideChar* field, size_t units);
// The same, false (and *out empty) when the field is not valid UTF-16.
bool FieldToUtf8Checked(const WideChar* field, size_t units, std::string* out);
std::u16string Utf8ToUtf16(const std::string& text);
// Copies text into a fixed field of units code units, cut to fit (never inside a surrogate
// pair) and always terminated.
void CopyToField(const std::u16string& text, WideChar* field, size_t units);

// The D-Bus name of a foreign error (the remote name, or GLib's encoding of a local one).
std::string ErrorName(const GError* error);

// A connection of its own to the system bus (DBUS_SYSTEM_BUS_ADDRESS or the standard socket),
// not the process's shared one: a bus that went away is met afresh by the next connection, and
// closing it touches no other user. Null with *error set on failure.
GDBusConnection* OpenSystemBus(GCancellable* cancellable, GError** error);

// A GLib main loop on a thread of its own. Start runs setUp on the loop thread (with the loop's
// context as thread default) before it returns; Post runs a job there later; Stop runs tearDown
// there, ends the loop and joins it. Every wait is bounded: a loop thread that does not answer
// is reported by the return value and left behind, never waited for without end.
class CLoopThread {
public:
    CLoopThread() = default;
    ~CLoopThread() { Stop({}, std::chrono::seconds(5)); }
    CLoopThread(const CLoopThread&) = delete;
    CLoopThread& operator=(const CLoopThread&) = delete;

    // False when setUp did not end within bound (the loop keeps running; Stop ends it), and
    // at once while a thread an earlier Stop left behind has not ended.
    bool Start(std::function<void()> setUp, std::chrono::milliseconds bound);
    // False when the loop is not running or is being stopped (a job posted then might never
    // run: the loop ends after the tear-down); the job is then dropped.
    bool Post(std::function<void()> job);
    // False when the thread did not end within bound and was left behind. Without a running
    // loop it does nothing and returns true.
    bool Stop(std::function<void()> tearDown, std::chrono::milliseconds bound);
    bool Running() const;
    // A Stop left the thread behind and it has not ended yet.
    bool LeftBehind() const;
    // True once no thread is left behind, waiting at most bound for it to end.
    bool WaitLeftBehindEnded(std::chrono::milliseconds bound) const;
    bool OnLoopThread() const { return std::this_thread::get_id() == m_loopThreadId; }

private:
    static gboolean Drain(gpointer self);
    bool Enqueue(std::function<void()> job, bool evenWhileStopping);

    mutable std::mutex m_mutex;  // guards the queue and the context pointer; a leaf lock
    std::deque<std::function<void()>> m_queue;
    GMainContext* m_pContext = nullptr;
    bool m_bStopping = false;  // Stop has queued the tear-down: no job is taken after it
    GMainLoop* m_pLoop = nullptr;
    std::thread m_thread;
    std::thread::id m_loopThreadId;
    std::shared_future<void> m_ended;
};

}  // namespace mm_support
