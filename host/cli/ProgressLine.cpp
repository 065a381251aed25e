#include "ProgressLine.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace dialup_host {

namespace {

// Back to the start of the line and clear it.
const char kClearLine[] = "\r\x1b[K";

// Characters, not bytes, of UTF-8 text: what a terminal gives a column each.
size_t Columns(const std::string& strText) {
    size_t n = 0;
    for (const char ch : strText) {
        n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

// The first nColumns characters of the text, never half a character.
std::string FirstColumns(const std::string& strText, size_t nColumns) {
    size_t n = 0;
    for (size_t i = 0; i < strText.size(); ++i) {
        if ((static_cast<unsigned char>(strText[i]) & 0xC0) != 0x80 && n++ == nColumns) {
            return strText.substr(0, i);
        }
    }
    return strText;
}

}  // namespace

size_t TerminalColumns() {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) == 0) return 0;
    return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
#else
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
#endif
}

bool OutputIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

CProgressLine::CProgressLine(bool bActive, std::function<void(const std::string&)> write,
                             std::function<size_t()> columns)
    : m_bActive(bActive), m_write(std::move(write)), m_columns(std::move(columns)) {}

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
        Draw(m_nNowMs);
    }
}

std::string CProgressLine::Text(uint64_t nowMs) const {
    if (!m_bRunning) return std::string();
    const uint64_t spent = nowMs >= m_nStartMs ? nowMs - m_nStartMs : 0;
    char time[32];
    std::snprintf(time, sizeof(time), "%llu.%llus", static_cast<unsigned long long>(spent / 1000),
                  static_cast<unsigned long long>(spent / 100 % 10));
    return m_strWhat + (m_strStep.empty() ? "" : ": " + m_strStep) + " (" + time + ")";
}

void CProgressLine::Draw(uint64_t nowMs) {
    m_nNowMs = nowMs;
    if (!m_bActive || !m_bRunning) return;
    m_nLastTenths = (nowMs >= m_nStartMs ? nowMs - m_nStartMs : 0) / 100;
    std::string text = Text(nowMs);
    // The last column stays free: some terminals wrap as soon as it is written. What is cut is
    // the end of the step, so that the time spent stays in sight while there is room for it.
    const size_t width = m_columns ? m_columns() : 0;
    if (width > 1 && Columns(text) > width - 1) {
        const size_t room = width - 1;
        const size_t open = text.rfind(" (");
        const std::string time = open == std::string::npos ? std::string() : text.substr(open);
        if (Columns(time) < room) {
            std::string body = FirstColumns(text.substr(0, open), room - Columns(time));
            body.erase(body.find_last_not_of(' ') + 1);
            text = body + time;
        } else {
            text = FirstColumns(text, room);
        }
    }
    m_write(kClearLine + text);
    m_bShown = true;
}

}  // namespace dialup_host
