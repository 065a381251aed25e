// Human-readable meanings of what the dial-up service reports: its four-digit message codes and
// the connection states of its status records.
#pragma once

#include <cstdint>
#include <string>

namespace dialup_host {

// Meaning of a message text: the meaning of a known code, otherwise "error text" (the OS
// dial-up library's own text for a dial error).
std::string MessageMeaning(const std::string& strText);
// True for the four-digit codes of the table.
bool IsMessageCode(const std::string& strText);
// Name of a connection state, e.g. 8 -> "connected (dialled here)"; "state N" when unknown.
std::string StateName(int32_t iState);

}  // namespace dialup_host
