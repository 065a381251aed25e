// The --json output of dialup-host as four ordered streams, and their comparison with an
// expected file. The plug-in delivers messages and status records on two threads that are not
// ordered against each other, and the host's notices come from yet another thread; only the
// order within each stream is fixed. Fields that change from run to run ("ms", "path") are left
// out.
//
// Expected files hold one JSON object per line, in any interleaving; blank lines and lines
// starting with '#' are comments. {"any_order": [A, B, ...]} stands for those objects, next in
// their stream, in any order: for reports that two threads of the library post concurrently.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dialup_e2e {

struct SStreams {
    std::vector<nlohmann::json> listMain;  // steps, results and the host's own lines
    std::vector<nlohmann::json> listMessages;
    std::vector<nlohmann::json> listStatuses;
    std::vector<nlohmann::json> listNotices;
};

// False with *pWhy when a line is not a JSON object.
bool ParseOutput(const std::string& strOutput, SStreams* pStreams, std::string* pWhy);
bool LoadExpected(const std::string& strPath, SStreams* pStreams, std::string* pWhy);
// Empty when they match; otherwise the first difference of each stream that differs.
std::string Compare(const SStreams& expected, const SStreams& actual);
// The streams one per line, as an expected file would hold them.
std::string Dump(const SStreams& streams);

}  // namespace dialup_e2e
