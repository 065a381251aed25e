// The [service] keys of the settings file.
#include "HostSettings.h"
#include "ValueParse.h"

namespace dialup_host {

bool SetServiceKey(SServiceConfig& service, const std::string& strKey, const std::string& strValue, std::string* pWhy) {
    if (strKey == "socket") {
        // A relative path would name another socket from every working directory.
        if (strValue.empty() || strValue[0] != '/') {
            *pWhy = "expected an absolute path";
            return false;
        }
        service.strSocket = strValue;
        return true;
    }
    if (strKey == "group") {
        service.strGroup = strValue;
        return true;
    }
    if (strKey == "max_clients") {
        if (!ParseUnsigned(strValue, &service.nMaxClients) || service.nMaxClients == 0 || service.nMaxClients > 1024) {
            *pWhy = "expected a number from 1 to 1024";
            return false;
        }
        return true;
    }
    if (strKey == "client_queue_bytes") {
        if (!ParseUnsigned(strValue, &service.nClientQueueBytes) || service.nClientQueueBytes < 1024 ||
            service.nClientQueueBytes > 64 * 1024 * 1024) {
            *pWhy = "expected bytes from 1024 to 67108864";
            return false;
        }
        return true;
    }
    if (strKey == "hang_up_on_stop") {
        if (!ParseBool(strValue, &service.bHangUpOnStop)) {
            *pWhy = "expected true or false";
            return false;
        }
        return true;
    }
    if (strKey == "client_wait_ms") {
        if (!ParseUnsigned(strValue, &service.nClientWaitMs) || service.nClientWaitMs == 0 ||
            service.nClientWaitMs > 86400000) {
            *pWhy = "expected milliseconds from 1 to 86400000";
            return false;
        }
        return true;
    }
    *pWhy = "unknown key (known: socket, group, max_clients, client_queue_bytes, hang_up_on_stop, client_wait_ms)";
    return false;
}

}  // namespace dialup_host
