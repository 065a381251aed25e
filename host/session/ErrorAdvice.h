// What a dial error most likely means and what to do about it, for every error number the
// plug-in can report (the OS dial-up library's numbers on either backend, and the plug-in's own
// four-digit codes), from one table.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace dialup_host {

struct SErrorAdvice {
    int32_t iNumber;
    const char* pszCause;     // one line: the likely cause
    const char* pszNextStep;  // one line: what to do next
    // Whether dialling again can mend it (a busy line, a lost carrier), as against a fault in
    // the settings, the SIM or the user's hand (a refused password, a hang-up asked for here).
    bool bRetryCanMend;
};

// The row of the table, or null for a number it does not know.
const SErrorAdvice* FindErrorAdvice(int32_t iNumber);
// The cause and next step; for a number the table does not know, lines that say so and show it.
std::string ErrorCause(int32_t iNumber);
std::string ErrorNextStep(int32_t iNumber);
// Whether a redial is worth it; true for a number the table does not know.
bool RetryCanMend(int32_t iNumber);
// "  cause: ...\n  next step: ..." as the text output shows it under the plug-in's own text.
std::string ErrorAdviceText(int32_t iNumber);
// Adds "error_number", "cause" and "next_step" to a JSON result or event.
void AddErrorAdvice(nlohmann::json* pObject, int32_t iNumber);
// The number behind a message the plug-in delivers as its own four-digit code ("7536"); 0 for
// any other text.
int32_t MessageCodeNumber(const std::string& strText);

}  // namespace dialup_host
