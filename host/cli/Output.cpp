/*
 * Routes events, results, commentary and errors to the sink if one is set and takes them, else to
 * stdout or stderr as text or JSON. The sink is asked before the quiet and JSON settings are
 * looked at, and without m_mutex held; plain text goes past it. Direct output is written under
 * m_mutex, with the progress line hidden first so that the two never share a row. The first failed
 * write of a line is remembered for the whole process.
 */
#include "Output.h"

#include <cerrno>
#include <cstdio>

#include "MoxiRuntime.h"

namespace dialup_host {

namespace {

std::atomic<int> g_iWriteError{0};

}  // namespace

COutput::COutput(bool bJson, bool bQuiet)
    : m_bJson(bJson),
      m_bQuiet(bQuiet),
      m_progress(
          !bJson && !bQuiet && OutputIsTerminal(),
          [](const std::string& strBytes) {
              // A progress redraw carries no newline, so without the flush it could sit in the
              // stdio buffer. Its result is not checked: only whole lines and plain text feed
              // WriteError.
              std::fwrite(strBytes.data(), 1, strBytes.size(), stdout);
              std::fflush(stdout);
          },
          &TerminalColumns) {}

void COutput::BeginProgress(const std::string& strWhat) {
    // Active is fixed at construction, so it can be read before the lock is taken.
    if (!m_progress.Active()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress.Begin(strWhat, MOXI_TickMs());
}

void COutput::StepProgress(const std::string& strStep) {
    if (!m_progress.Active()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress.Step(strStep, MOXI_TickMs());
}

void COutput::TickProgress() {
    if (!m_progress.Active()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress.Tick(MOXI_TickMs());
}

void COutput::EndProgress() {
    if (!m_progress.Active()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress.End();
}

void COutput::StartClock() { m_nClockStart.store(MOXI_TickMs()); }

uint64_t COutput::ClockMs() const { return MOXI_TickMs() - m_nClockStart.load(); }

bool COutput::ToSink(IOutputSink::EKind enKind, const nlohmann::json* pObject, const std::string& strJsonLine,
                     const std::string& strText) {
    IOutputSink* pSink = m_pSink.load();
    return pSink != nullptr && pSink->Deliver(enKind, pObject, strJsonLine, strText);
}

int COutput::WriteError() { return g_iWriteError.load(); }

void COutput::NoteWriteError(int iError) {
    // The exchange succeeds only while the stored value is 0, so the first error stays: after
    // ENOSPC, a later EPIPE changes nothing. An error number of 0 is stored as EIO, since 0 means
    // no failure.
    int expected = 0;
    g_iWriteError.compare_exchange_strong(expected, iError != 0 ? iError : EIO);
}

void COutput::CheckWritten(bool bWritten) {
    // The stream's error flag stays set once raised, so later lines arrive here too, even when
    // their own write went through; NoteWriteError then keeps the earlier number.
    if (!bWritten || std::ferror(stdout) != 0) {
        NoteWriteError(errno);
    }
}

// Takes m_mutex itself, and a std::mutex cannot be locked twice by one thread, so callers must
// have released it.
void COutput::Line(const std::string& strLine) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress.Hide();
    // Cleared so that CheckWritten does not report a number left by some earlier call.
    errno = 0;
    bool bWritten = std::fwrite(strLine.data(), 1, strLine.size(), stdout) == strLine.size();
    // The call stands left of && so that the newline is still attempted after a short write.
    bWritten = std::fputc('\n', stdout) != EOF && bWritten;
    // Readers of a pipe see every line as it happens.
    bWritten = std::fflush(stdout) == 0 && bWritten;
    CheckWritten(bWritten);
    m_progress.Show();
}

void COutput::Event(nlohmann::json object, const std::string& strText) {
    if (m_pSink.load() != nullptr) {
        // Stamped on the by-value copy before the quiet check: a sink gets events, with their
        // time, even under quiet.
        object["ms"] = ClockMs();
        if (ToSink(IOutputSink::EKind::Event, &object, std::string(), strText)) return;
    }
    if (m_bQuiet) {
        return;
    }
    if (m_bJson) {
        object["ms"] = MOXI_TickMs() - m_nClockStart.load();
        Line(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
        Line(strText);
    }
}

void COutput::Result(const nlohmann::json& object, const std::string& strText) {
    if (ToSink(IOutputSink::EKind::Result, &object, std::string(), strText)) return;
    // The outcome ends whatever the progress line showed.
    if (m_progress.Active()) {
        // This scope ends before Line is called, because Line locks the same mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_progress.End();
    }
    if (m_bJson) {
        Line(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else if (!strText.empty()) {
        Line(strText);
    }
}

void COutput::ResultLine(const std::string& strJsonLine, const std::string& strText) {
    if (ToSink(IOutputSink::EKind::Result, nullptr, strJsonLine, strText)) return;
    if (m_progress.Active()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_progress.End();
    }
    const std::string& line = m_bJson ? strJsonLine : strText;
    if (!line.empty()) Line(line);
}

void COutput::Info(const std::string& strText, const nlohmann::json* pObject) {
    if (ToSink(IOutputSink::EKind::Info, pObject, std::string(), strText)) return;
    if (m_bQuiet) {
        return;
    }
    if (m_bJson) {
        if (pObject != nullptr) {
            Line(pObject->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    } else {
        Line(strText);
    }
}

void COutput::Error(const std::string& strText) {
    if (ToSink(IOutputSink::EKind::Error, nullptr, std::string(), strText)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress.Hide();
    // Pushes out what stdout still buffers, so that the error appears after the output that
    // preceded it.
    std::fflush(stdout);
    std::fprintf(stderr, "dialup-host: %s\n", strText.c_str());
    std::fflush(stderr);
    m_progress.Show();
}

void COutput::Plain(const std::string& strText, bool bNewline) {
    if (m_bJson) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress.Hide();
    errno = 0;
    bool bWritten = std::fwrite(strText.data(), 1, strText.size(), stdout) == strText.size();
    if (bNewline) {
        bWritten = std::fputc('\n', stdout) != EOF && bWritten;
    }
    bWritten = std::fflush(stdout) == 0 && bWritten;
    CheckWritten(bWritten);
}

}  // namespace dialup_host
