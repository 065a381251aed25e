/*
 * Turns lines of JSON into four lists, chosen by each object's "event", and compares an expected
 * set with an actual one. Both readers hand their lines to AddLine, which parses a line, strips
 * the fields that vary between runs and appends the object to the list StreamOf picks. They add to
 * whatever the caller's SStreams already holds and stop at the first bad line, with the earlier
 * lines kept. Compare then checks the lists pair by pair, and Dump writes them out again.
 */
#include "EventStreams.h"

#include <fstream>
#include <sstream>

namespace dialup_e2e {

namespace {

using nlohmann::json;

// Works on its own copy, so the caller's object keeps its fields. The argument must be a JSON
// object: erasing an absent key does nothing, but erasing by key from an array or a number throws.
json Normalise(json object) {
    object.erase("ms");
    object.erase("path");
    // A connection's statistics: when it came up is the calendar's, and how long it has been up
    // depends on how the delivery threads shared the clock.
    for (const char* pszList : {"statistics", "connections"}) {
        if (object.contains(pszList) && object[pszList].is_array()) {
            for (json& item : object[pszList]) {
                if (item.is_object()) {
                    item.erase("up_since");
                    item.erase("uptime_ms");
                }
            }
        }
    }
    return object;
}

// A group has no "event" of its own, so its first member chooses the stream for the whole group.
// An object without "event", or with a kind not listed here such as "redial", goes to the main
// stream.
std::vector<json>& StreamOf(SStreams& streams, const json& object) {
    const json* pSample = &object;
    if (object.contains("any_order") && object["any_order"].is_array() && !object["any_order"].empty()) {
        pSample = &object["any_order"][0];
    }
    const std::string kind = pSample->value("event", "");
    if (kind == "message") return streams.listMessages;
    if (kind == "status") return streams.listStatuses;
    if (kind == "notice") return streams.listNotices;
    return streams.listMain;
}

bool AddLine(const std::string& strLine, bool bExpected, SStreams* pStreams, std::string* pWhy) {
    json object;
    try {
        object = json::parse(strLine);
    } catch (const json::exception& error) {
        *pWhy = "not JSON: " + strLine + " (" + error.what() + ")";
        return false;
    }
    if (!object.is_object()) {
        *pWhy = "not a JSON object: " + strLine;
        return false;
    }
    if (bExpected && object.contains("any_order")) {
        // The varying fields sit in the members, not in the wrapper, so each member is normalised
        // and the group rebuilt from the results.
        json normalised = json::array();
        for (const json& item : object["any_order"]) {
            normalised.push_back(Normalise(item));
        }
        object["any_order"] = normalised;
    } else {
        object = Normalise(object);
    }
    StreamOf(*pStreams, object).push_back(object);
    return true;
}

// One expected entry may use up several actual items, so the two lists have separate indexes. With
// A, any_order [B, C], D expected and A, C, B, D received, at goes 0, 1, 3, 4. The first mismatch
// ends the walk, since later positions may no longer line up.
std::string CompareStream(const char* pszName, const std::vector<json>& expected, const std::vector<json>& actual) {
    size_t at = 0;
    for (size_t e = 0; e < expected.size(); ++e) {
        if (expected[e].contains("any_order")) {
            std::vector<json> wanted = expected[e]["any_order"].get<std::vector<json>>();
            const size_t count = wanted.size();
            if (at + count > actual.size()) {
                return std::string(pszName) + ": missing from item " + std::to_string(at) + ": any order of " +
                       expected[e]["any_order"].dump();
            }
            for (size_t k = 0; k < count; ++k) {
                bool bFound = false;
                for (size_t w = 0; w < wanted.size(); ++w) {
                    if (wanted[w] == actual[at + k]) {
                        // A matched member is struck off the copy, so a duplicate must occur as
                        // often as it is listed: [A, A] does not accept A, B.
                        wanted.erase(wanted.begin() + static_cast<std::ptrdiff_t>(w));
                        bFound = true;
                        break;
                    }
                }
                if (!bFound) {
                    return std::string(pszName) + " item " + std::to_string(at + k) + ": got " + actual[at + k].dump() +
                           ", expected one of " + expected[e]["any_order"].dump();
                }
            }
            at += count;
            continue;
        }
        if (at >= actual.size()) {
            return std::string(pszName) + ": missing item " + std::to_string(at) + ": " + expected[e].dump();
        }
        if (expected[e] != actual[at]) {
            return std::string(pszName) + " item " + std::to_string(at) + ": got " + actual[at].dump() +
                   ", expected " + expected[e].dump();
        }
        ++at;
    }
    if (at < actual.size()) {
        return std::string(pszName) + ": unexpected item " + std::to_string(at) + ": " + actual[at].dump();
    }
    return std::string();
}

}  // namespace

bool ParseOutput(const std::string& strOutput, SStreams* pStreams, std::string* pWhy) {
    std::stringstream stream(strOutput);
    std::string line;
    while (std::getline(stream, line)) {
        // Nothing is skipped here, unlike in an expected file: a blank line in the host's output
        // is not JSON and fails the parse.
        if (!AddLine(line, false, pStreams, pWhy)) {
            return false;
        }
    }
    return true;
}

bool LoadExpected(const std::string& strPath, SStreams* pStreams, std::string* pWhy) {
    std::ifstream file(strPath);
    if (!file) {
        *pWhy = "cannot read " + strPath;
        return false;
    }
    std::string line;
    while (std::getline(file, line)) {
        // Counting '\r' as blank lets a file with Windows line ends keep its empty lines, and a
        // comment may be indented.
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        if (!AddLine(line, true, pStreams, pWhy)) {
            *pWhy = strPath + ": " + *pWhy;
            return false;
        }
    }
    return true;
}

std::string Compare(const SStreams& expected, const SStreams& actual) {
    std::string differences;
    for (const std::string& difference :
         {CompareStream("main", expected.listMain, actual.listMain),
          CompareStream("messages", expected.listMessages, actual.listMessages),
          CompareStream("statuses", expected.listStatuses, actual.listStatuses),
          CompareStream("notices", expected.listNotices, actual.listNotices)}) {
        if (!difference.empty()) {
            differences += difference + "\n";
        }
    }
    return differences;
}

std::string Dump(const SStreams& streams) {
    std::string out;
    for (const auto* pList : {&streams.listMain, &streams.listMessages, &streams.listStatuses, &streams.listNotices}) {
        for (const json& object : *pList) {
            out += object.dump() + "\n";
        }
    }
    return out;
}

}  // namespace dialup_e2e
