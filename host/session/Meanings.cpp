#include "Meanings.h"

#include <map>

namespace dialup_host {

namespace {

const std::map<std::string, std::string>& CodeTable() {
    static const std::map<std::string, std::string> s_table = {
        {"7500", "opening port"},
        {"7501", "port opened"},
        {"7502", "connecting device"},
        {"7503", "device connected"},
        {"7504", "all devices connected"},
        {"7505", "authenticating"},
        {"7515", "authenticated"},
        {"7522", "password expired"},
        {"7523", "connected"},
        {"7527", "no profile data"},
        {"7528", "no device"},
        {"7529", "already connected"},
        {"7530", "not connected"},
        {"7536", "dial failed (or no text for the error)"},
        {"7538", "error 7538"},
        {"7539", "network not registered"},
    };
    return s_table;
}

}  // namespace

std::string MessageMeaning(const std::string& strText) {
    const auto it = CodeTable().find(strText);
    return it != CodeTable().end() ? it->second : "error text";
}

bool IsMessageCode(const std::string& strText) { return CodeTable().count(strText) != 0; }

std::string StateName(int32_t iState) {
    switch (iState) {
        case -1:
            return "no state";
        case 0:
            return "disconnected";
        case 1:
            return "connected";
        case 5:
            return "dial failed or link down";
        case 7:
            return "already connected";
        case 8:
            return "connected (dialled here)";
        default:
            return "state " + std::to_string(iState);
    }
}

}  // namespace dialup_host
