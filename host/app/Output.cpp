/*
 * Turns reports into output, choosing text or JSON by flags fixed at construction. Event, Result
 * and Info pick the form and pass one finished string to Line, which locks; Error and Plain lock
 * for themselves.
 */
#include "Output.h"

#include <cstdio>

#include "MoxiRuntime.h"

namespace dialup_host {

COutput::COutput(bool bJson, bool bQuiet) : m_bJson(bJson), m_bQuiet(bQuiet) {}

void COutput::Line(const std::string& strLine) {
    // Held from text to flush so that lines from two threads cannot mix; the mutex is not
    // recursive, so callers must not hold it.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fwrite(strLine.data(), 1, strLine.size(), stdout);
    std::fputc('\n', stdout);
    // Readers of a pipe see every line as it happens.
    std::fflush(stdout);
}

void COutput::Event(nlohmann::json object, const std::string& strText) {
    if (m_bQuiet) {
        return;
    }
    if (m_bJson) {
        object["ms"] = MOXI_TickMs();
        // Indent -1 keeps the object on one line; invalid UTF-8 becomes U+FFFD instead of
        // throwing.
        Line(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
        Line(strText);
    }
}

void COutput::Result(const nlohmann::json& object, const std::string& strText) {
    if (m_bJson) {
        Line(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else if (!strText.empty()) {
        Line(strText);
    }
}

void COutput::Info(const std::string& strText, const nlohmann::json* pObject) {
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
    std::lock_guard<std::mutex> lock(m_mutex);
    // Pushes out earlier stdout text first, keeping the order when both streams share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "dialup-host: %s\n", strText.c_str());
    std::fflush(stderr);
}

void COutput::Plain(const std::string& strText, bool bNewline) {
    if (m_bJson) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fwrite(strText.data(), 1, strText.size(), stdout);
    if (bNewline) {
        std::fputc('\n', stdout);
    }
    // A prompt without a newline could otherwise stay in the buffer.
    std::fflush(stdout);
}

}  // namespace dialup_host
