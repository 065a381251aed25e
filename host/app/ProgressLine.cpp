/*
 * Keeps the state of one terminal line that is redrawn in place. Draw writes it through m_write,
 * Tick calls Draw only when the shown tenth of a second changes, and Hide and Show bracket other
 * output. The class reads no clock: times come from the caller.
 */
#include "ProgressLine.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace dialup_host {

namespace {

// Back to the start of the line and clear it.
const char kClearLine[] = "\r\x1b[K";

}  // namespace

bool OutputIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

CProgressLine::CProgressLine(bool bActive, std::function<void(const std::string&)> write)
    : m_bActive(bActive), m_write(std::move(write)) {}

void CProgressLine::Begin(const std::string& strWhat, uint64_t nowMs) {
    m_bRunning = true;
    m_strWhat = strWhat;
    m_strStep.clear();
    m_nStartMs = nowMs;
    m_nLastTenths = UINT64_MAX;
    Draw(nowMs);
}

void CProgressLine::Step(const std::string& strStep, uint64_t nowMs) {
    if (!m_bRunning) return;
    m_strStep = strStep;
    m_nLastTenths = UINT64_MAX;
    Draw(nowMs);
}

void CProgressLine::Tick(uint64_t nowMs) {
    if (!m_bRunning) return;
    // A time before the start counts as 0, since the unsigned difference would wrap. From 1234 ms
    // to 1299 ms after the start the value stays 12, so nothing is redrawn.
    const uint64_t tenths = (nowMs >= m_nStartMs ? nowMs - m_nStartMs : 0) / 100;
    if (tenths != m_nLastTenths) Draw(nowMs);
}

void CProgressLine::End() {
    Hide();
    m_bRunning = false;
}

void CProgressLine::Hide() {
    if (m_bActive && m_bShown) {
        m_write(kClearLine);
        m_bShown = false;
    }
}

void CProgressLine::Show() {
    if (m_bRunning) {
        m_nLastTenths = UINT64_MAX;
        // Show is given no time, so the line returns with the time of the last Draw.
        Draw(m_nNowMs);
    }
}

std::string CProgressLine::Text(uint64_t nowMs) const {
    if (!m_bRunning) return std::string();
    const uint64_t spent = nowMs >= m_nStartMs ? nowMs - m_nStartMs : 0;
    char time[32];
    // 12345 ms gives 12 and 123 % 10 = 3, shown as "12.3s": cut, not rounded.
    std::snprintf(time, sizeof(time), "%llu.%llus", static_cast<unsigned long long>(spent / 1000),
                  static_cast<unsigned long long>(spent / 100 % 10));
    return m_strWhat + (m_strStep.empty() ? "" : ": " + m_strStep) + " (" + time + ")";
}

void CProgressLine::Draw(uint64_t nowMs) {
    m_nNowMs = nowMs;
    if (!m_bActive || !m_bRunning) return;
    m_nLastTenths = (nowMs >= m_nStartMs ? nowMs - m_nStartMs : 0) / 100;
    m_write(kClearLine + Text(nowMs));
    m_bShown = true;
}

}  // namespace dialup_host
