#include "MMSupport.h"

#include <algorithm>
#include <cstring>

namespace mm_support {

std::string FieldToUtf8(const WideChar* field, size_t units) {
    std::string text;
    FieldToUtf8Checked(field, units, &text);
    return text;
}

bool FieldToUtf8Checked(const WideChar* field, size_t units, std::string* out) {
    size_t length = 0;
    while (length < units && field[length] != 0) ++length;
    CharPtr text(g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(field), static_cast<glong>(length), nullptr,
                                 nullptr, nullptr));
    *out = text ? std::string(text.get()) : std::string();
    return text != nullptr;
}

std::u16string Utf8ToUtf16(const std::string& text) {
    glong units = 0;
    std::unique_ptr<gunichar2, GFree> wide(g_utf8_to_utf16(text.c_str(), -1, nullptr, &units, nullptr));
    if (!wide) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(wide.get()), static_cast<size_t>(units));
}

void CopyToField(const std::u16string& text, WideChar* field, size_t units) {
    if (units == 0) return;
    size_t n = std::min(text.size(), units - 1);
    // Never the first half of a character cut from its second.
    if (n < text.size() && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    std::memcpy(field, text.data(), n * sizeof(WideChar));
    field[n] = 0;
}

std::string ErrorName(const GError* error) {
    if (error == nullptr) return std::string();
    CharPtr remote(g_dbus_error_get_remote_error(error));
    if (remote) return remote.get();
    CharPtr encoded(g_dbus_error_encode_gerror(error));
    return encoded ? std::string(encoded.get()) : std::string();
}

GDBusConnection* OpenSystemBus(GCancellable* cancellable, GError** error) {
    CharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable, error));
    if (!address) return nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, error);
    if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

bool CLoopThread::WaitLeftBehindEnded(std::chrono::milliseconds bound) const {
    return !LeftBehind() || m_ended.wait_for(bound) == std::future_status::ready;
}

bool CLoopThread::LeftBehind() const {
    return !m_thread.joinable() && m_ended.valid() &&
           m_ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

bool CLoopThread::Running() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pContext != nullptr;
}

bool CLoopThread::Start(std::function<void()> setUp, std::chrono::milliseconds bound) {
    if (m_thread.joinable()) return true;
    // A thread left behind by a Stop that could not wait for it may still run the tear-down on
    // the owner's members: a second loop beside it would write them at the same time.
    if (LeftBehind()) return false;
    GMainContext* context = g_main_context_new();
    m_pLoop = g_main_loop_new(context, FALSE);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pContext = context;
        m_bStopping = false;
    }
    auto ended = std::make_shared<std::promise<void>>();
    m_ended = ended->get_future().share();
    auto started = std::make_shared<std::promise<void>>();
    auto startedFuture = started->get_future();
    // The thread holds references of its own, so that one a Stop leaves behind still has its
    // loop and context, and frees them when it ends.
    GMainLoop* loop = g_main_loop_ref(m_pLoop);
    g_main_context_ref(context);
    m_thread = std::thread([context, loop, setUp = std::move(setUp), started, ended] {
        g_main_context_push_thread_default(context);
        if (setUp) setUp();
        started->set_value();
        g_main_loop_run(loop);
        // What the jobs and the tear-down left pending (replies, unrefs) is dispatched here, on
        // the thread whose context it belongs to.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
        ended->set_value();
    });
    m_loopThreadId = m_thread.get_id();
    return startedFuture.wait_for(bound) == std::future_status::ready;
}

gboolean CLoopThread::Drain(gpointer self) {
    auto* loop = static_cast<CLoopThread*>(self);
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(loop->m_mutex);
            if (loop->m_queue.empty()) break;
            job = std::move(loop->m_queue.front());
            loop->m_queue.pop_front();
        }
        // Runs unlocked, since a job that calls Post or Running would otherwise deadlock on
        // m_mutex.
        job();
    }
    return G_SOURCE_REMOVE;
}

bool CLoopThread::Post(std::function<void()> job) { return Enqueue(std::move(job), false); }

bool CLoopThread::Enqueue(std::function<void()> job, bool evenWhileStopping) {
    GMainContext* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pContext == nullptr || (m_bStopping && !evenWhileStopping)) return false;
        m_bStopping = m_bStopping || evenWhileStopping;
        m_queue.push_back(std::move(job));
        if (m_queue.size() > 1) return true;  // a drain is already scheduled
        context = g_main_context_ref(m_pContext);
    }
    g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, &CLoopThread::Drain, this, nullptr);
    g_main_context_unref(context);
    return true;
}

bool CLoopThread::Stop(std::function<void()> tearDown, std::chrono::milliseconds bound) {
    if (!m_thread.joinable()) return true;
    GMainLoop* loop = m_pLoop;
    Enqueue(
        [tearDown = std::move(tearDown), loop] {
            if (tearDown) tearDown();
            g_main_loop_quit(loop);
        },
        true);
    const bool ended = m_ended.wait_for(bound) == std::future_status::ready;
    if (ended) {
        m_thread.join();
    } else {
        m_thread.detach();  // the caller reports it; the thread keeps its loop and context
    }
    GMainContext* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A thread left behind still has the tear-down queued: it runs it and ends when it is
        // free again, instead of running for ever.
        if (ended) m_queue.clear();
        context = m_pContext;
        m_pContext = nullptr;
    }
    g_main_loop_unref(m_pLoop);
    g_main_context_unref(context);
    m_pLoop = nullptr;
    m_loopThreadId = std::thread::id();
    return ended;
}

}  // namespace mm_support
