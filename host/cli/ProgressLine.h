// The line a terminal shows while a dial or a wait runs: what it is doing, its current step and
// the time spent, redrawn in place. Every other line printed meanwhile first takes the progress
// line away and then puts it back, so the two never mix. Off the terminal (a pipe, a file) and
// with --quiet or --json nothing of it is written: the plain event lines tell the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace dialup_host {

// True when stdout is a terminal (a console on Windows).
bool OutputIsTerminal();
// The width of the terminal stdout is, in columns; 0 when it cannot be told.
size_t TerminalColumns();

class CProgressLine {
public:
    // bActive: draw at all (a terminal, neither --quiet nor --json). write gets the bytes to put
    // on the terminal; the caller serialises the calls. columns tells the terminal's width at
    // each redraw (0: unknown), so that the line never wraps, and follows a resize: a wrapped
    // line would leave a copy of itself on every row it took, since a redraw clears only one.
    CProgressLine(bool bActive, std::function<void(const std::string&)> write,
                  std::function<size_t()> columns = nullptr);

    bool Active() const { return m_bActive; }
    // A dial or wait begins: "dialling UMTS", at nowMs of the runtime clock.
    void Begin(const std::string& strWhat, uint64_t nowMs);
    void Step(const std::string& strStep, uint64_t nowMs);
    // Redraws when the shown time would change (tenths of a second); cheap otherwise.
    void Tick(uint64_t nowMs);
    // The dial or wait has ended: the line goes away.
    void End();
    // Around another line: take the progress line away, and put it back.
    void Hide();
    void Show();
    // The text the line shows now, without the terminal controls; "" when none.
    std::string Text(uint64_t nowMs) const;

private:
    void Draw(uint64_t nowMs);

    const bool m_bActive;
    std::function<void(const std::string&)> m_write;
    std::function<size_t()> m_columns;
    bool m_bRunning = false;
    bool m_bShown = false;
    std::string m_strWhat;
    std::string m_strStep;
    uint64_t m_nStartMs = 0;
    uint64_t m_nLastTenths = UINT64_MAX;
    uint64_t m_nNowMs = 0;
};

}  // namespace dialup_host
