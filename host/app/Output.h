// Everything the program prints: human-readable lines, or with --json one JSON object per line.
// Called from the main thread and from the plug-in's delivery threads; one line at a time.
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace dialup_host {

class COutput {
public:
    COutput(bool bJson, bool bQuiet);

    bool Json() const { return m_bJson; }
    bool Quiet() const { return m_bQuiet; }

    // A notification of the plug-in or the simulated host; left out with --quiet. Gets the
    // runtime clock's reading as "ms".
    void Event(nlohmann::json object, const std::string& strText);
    // The outcome of a command; always printed.
    void Result(const nlohmann::json& object, const std::string& strText);
    // Commentary; left out with --quiet, and in JSON mode unless an object is given.
    void Info(const std::string& strText, const nlohmann::json* pObject = nullptr);
    // To stderr, always, as "dialup-host: TEXT".
    void Error(const std::string& strText);
    // Text mode only (prompts and help); never with --json.
    void Plain(const std::string& strText, bool bNewline = true);

private:
    void Line(const std::string& strLine);

    const bool m_bJson;
    const bool m_bQuiet;
    std::mutex m_mutex;
};

}  // namespace dialup_host
