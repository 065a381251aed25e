// Everything the program prints: human-readable lines, or with --json one JSON object per line.
// Called from the main thread and from the plug-in's delivery threads; one line at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "ProgressLine.h"

namespace dialup_host {

// Where a running service sends what a request prints instead of stdout (host/service/). Called
// on the thread that printed, under no lock of COutput; false lets COutput print the line
// itself as it would without a sink.
class IOutputSink {
public:
    enum class EKind { Event, Result, Info, Error };
    virtual ~IOutputSink() = default;
    // pObject: the JSON form (null for commentary without one); strJsonLine: the JSON form made
    // as text already (ResultLine), else empty; strText: the text form.
    virtual bool Deliver(EKind enKind, const nlohmann::json* pObject, const std::string& strJsonLine,
                         const std::string& strText) = 0;
};

class COutput {
public:
    COutput(bool bJson, bool bQuiet);

    bool Json() const { return m_bJson; }
    // From now on the "ms" of the events counts from 0; called once the runtime clock is chosen
    // (real or virtual).
    void StartClock();
    bool Quiet() const { return m_bQuiet; }

    // A notification of the plug-in or the simulated host; left out with --quiet. Gets the
    // runtime clock's reading as "ms".
    void Event(nlohmann::json object, const std::string& strText);
    // The outcome of a command; always printed.
    void Result(const nlohmann::json& object, const std::string& strText);
    // The same for an outcome made as text already: strJsonLine with --json, else strText.
    void ResultLine(const std::string& strJsonLine, const std::string& strText);
    // Commentary; left out with --quiet, and in JSON mode unless an object is given.
    void Info(const std::string& strText, const nlohmann::json* pObject = nullptr);
    // To stderr, always, as "dialup-host: TEXT".
    void Error(const std::string& strText);
    // Text mode only (prompts and help); never with --json.
    void Plain(const std::string& strText, bool bNewline = true);

    // The error number of the first write to stdout that failed (a full disk, a closed
    // stream, a reader gone); 0 while every write has gone through.
    // The progress line of a dial or wait on a terminal (ProgressLine.h); nothing elsewhere.
    void BeginProgress(const std::string& strWhat);
    void StepProgress(const std::string& strStep);
    void TickProgress();
    void EndProgress();

    static int WriteError();
    static void NoteWriteError(int iError);

    // Set before the threads that print start, cleared after they stopped; null: stdout only.
    void SetSink(IOutputSink* pSink) { m_pSink.store(pSink); }
    // The runtime clock's reading since StartClock, as events carry it in "ms".
    uint64_t ClockMs() const;

private:
    // True when the sink took the line.
    bool ToSink(IOutputSink::EKind enKind, const nlohmann::json* pObject, const std::string& strJsonLine,
                const std::string& strText);
    std::atomic<IOutputSink*> m_pSink{nullptr};
    void Line(const std::string& strLine);
    // After a write to stdout: notes the error if it failed.
    static void CheckWritten(bool bWritten);

    const bool m_bJson;
    const bool m_bQuiet;
    std::atomic<uint64_t> m_nClockStart{0};
    std::mutex m_mutex;
    // Drawn under m_mutex, like every other write.
    CProgressLine m_progress;
};

}  // namespace dialup_host
