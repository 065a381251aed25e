/*
 * Turns a dial-up link's details into KEY=VALUE text and back, and keeps that text in one locked
 * file per bearer. Write formats a record, parses its own output as a check, then puts the file in
 * place by rename; ReadAll walks the folder and passes each candidate through file checks and the
 * same Parse. The small validators at the top decide what a field may hold, and Parse hands its
 * map of values to the net-port and DHCP parsers by kind. Separate probes read /proc to tell
 * whether a recorded process is still the one meant. PrepareFolder has to succeed before Write can
 * create anything in a new folder.
 */
#include "LinkRecord.h"

#include "DhcpLink.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace link_record {

namespace {

// Both prefixes end in a slash because ObjectPath expects the number right after them, and
// FileName cuts the bearer prefix off by its length.
constexpr const char* kModemPrefix = "/org/freedesktop/ModemManager1/Modem/";
constexpr const char* kBearerPrefix = "/org/freedesktop/ModemManager1/Bearer/";
constexpr size_t kMaxNameBytes = 1000;  // 250 UTF-16 units of the plug-in's field, at most 4 bytes each
constexpr size_t kMaxPortBytes = 255;
// Bounds the PPP link text, the lease and the domain; the address and route lists of a net port
// may take twice as much.
constexpr size_t kMaxLinkBytes = 255;
constexpr int64_t kMaxPid = 4194304;  // the kernel's PID_MAX_LIMIT

// The length bound does more than limit the text: it keeps the later std::stoull and std::stoll
// calls from throwing. Ten or nineteen digits fit in 64 bits, so a caller that raises its bound
// above 19 would need another overflow check.
bool AllDigits(const std::string& text, size_t most) {
    return !text.empty() && text.size() <= most && text.find_first_not_of("0123456789") == std::string::npos;
}

// A daemon object path: the prefix and a number.
bool ObjectPath(const std::string& text, const char* prefix) {
    const size_t length = std::strlen(prefix);
    // The prefix test must come first: on a text shorter than the prefix it fails, and substr,
    // which would throw for a start past the end, is not reached.
    return text.compare(0, length, prefix) == 0 && AllDigits(text.substr(length), 10);
}

// Valid UTF-8 without control characters, within the bound.
bool Name(const std::string& text, size_t most, bool mayBeEmpty) {
    if (text.size() > most || (text.empty() && !mayBeEmpty)) return false;
    // Decodes one character per pass. The lead byte gives the number of continuation bytes and the
    // top bits of the code point, and each continuation byte adds six more. For the bytes C3 A9,
    // extra is 1 and point goes from 3 to (3 << 6) | 0x29 = 0xE9.
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t point = 0;
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f) return false;
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            point = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            point = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            point = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;  // cut short
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            point = (point << 6) | (next & 0x3f);
        }
        // The least code point that needs each length, indexed by the number of continuation
        // bytes. It refuses overlong forms: C0 AF decodes to 0x2F, below 0x80, and would be a
        // second spelling of '/'. The same test drops UTF-16 surrogates and values past the end of
        // Unicode.
        static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (point < kLeast[extra] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

// Printable ASCII (spaces only where allowed), within the bound.
bool Printable(const std::string& text, size_t most, bool spaces) {
    if (text.empty() || text.size() > most) return false;
    for (const char ch : text) {
        // Made unsigned first, since a plain char may be signed and bytes from 0x80 up would then
        // compare as negative.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7e || (c == ' ' && !spaces)) return false;
    }
    return true;
}

// Takes the lower-case form the kernel prints: groups of 8, 4, 4, 4 and 12 hex digits, which puts
// the dashes at 8, 13, 18 and 23 and makes 36 characters.
bool BootIdText(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // std::strchr also finds the terminating NUL of its string, so a NUL byte in the text
        // would pass as a hex digit without the last test.
        if (dash ? text[i] != '-' : std::strchr("0123456789abcdef", text[i]) == nullptr || text[i] == '\0') {
            return false;
        }
    }
    return true;
}

// "IFNAME LOCAL PEER MTU [DNS...]": words of printable ASCII, the MTU a number.
bool LinkText(const std::string& text) {
    if (!Printable(text, kMaxLinkBytes, true)) return false;
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words.size() >= 4 && words[0].size() <= 15 && AllDigits(words[3], 5);
}

// An interface name as the kernel takes it: 1 to 15 bytes, printable, no space or '/'.
bool InterfaceName(const std::string& text) {
    // The name must be usable as a single path component, hence the refusal of "/", "." and "..".
    return Printable(text, 15, false) && text.find('/') == std::string::npos && text != "." && text != "..";
}

// A number in [least, most], all digits.
bool Number(const std::string& text, uint64_t least, uint64_t most, uint64_t* value) {
    // Ten digits cover the largest upper bound used here, 4294967295. The value is compared as 64
    // bits, so a larger ten-digit number is refused by the range and does not wrap.
    if (!AllDigits(text, 10)) return false;
    const uint64_t n = std::stoull(text);
    if (n < least || n > most) return false;
    *value = n;
    return true;
}

// An IPv4 or IPv6 address in its text form.
bool IpAddress(const std::string& text, int* family) {
    // Sized for the larger of the two families. The converted bytes are dropped, as the record
    // keeps the address as text and just the verdict and the family are wanted.
    unsigned char buffer[sizeof(in6_addr)];
    *family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
    return text.size() < INET6_ADDRSTRLEN && inet_pton(*family, text.c_str(), buffer) == 1;
}

// Splits at runs of white space, so an empty text gives an empty list and doubled spaces give no
// empty words.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The words of a net port's list (addresses, routes): printable, at most kMaxNetPortAddresses.
bool NetPortList(std::map<std::string, std::string>& values, const std::string& key, std::vector<std::string>* words,
                 std::string* why) {
    const std::string& text = values[key];
    // An empty value is a valid empty list, but Printable refuses empty text, so that case has to
    // be let through before the call.
    if (!text.empty() && !Printable(text, kMaxLinkBytes * 2, true)) {
        *why = key + ": not printable";
        return false;
    }
    *words = Words(text);
    if (words->size() > kMaxNetPortAddresses) {
        *why = key + ": more than " + std::to_string(kMaxNetPortAddresses);
        return false;
    }
    return true;
}

// Fills *r field by field and stops at the first fault, so *r may be half filled on failure. Parse
// passes a local record for this reason. The lookups with [] rely on Parse having checked that the
// keys are there.
bool ParseNetPort(std::map<std::string, std::string>& values, SLinkRecord* r, std::string* why) {
    const auto fail = [why](const std::string& reason) {
        *why = reason;
        return false;
    };
    uint64_t n = 0;
    r->strInterface = values["interface"];
    if (!InterfaceName(r->strInterface)) return fail("interface: not an interface name");
    // The upper bound is the largest int32_t, which keeps the cast below from changing the value.
    if (!Number(values["ifindex"], 1, 2147483647, &n)) return fail("ifindex: not an interface index");
    r->iIfIndex = static_cast<int32_t>(n);
    // Accepts exactly the two forms Format writes; "true" or an empty value is a fault, not a
    // false.
    const auto flag = [&values](const char* key, bool* out) {
        const std::string& v = values[key];
        if (v != "0" && v != "1") return false;
        *out = v == "1";
        return true;
    };
    if (!flag("up", &r->bBroughtUp)) return fail("up: not 0 or 1");
    if (!flag("primary", &r->bPrimaryRoute)) return fail("primary: not 0 or 1");
    if (!flag("dns", &r->bDns)) return fail("dns: not 0 or 1");
    // 68: the least MTU IPv4 allows.
    if (!Number(values["mtu_before"], 68, 65535, &n)) return fail("mtu_before: not an MTU (68 to 65535)");
    r->uMtuBefore = static_cast<uint32_t>(n);
    if (!Number(values["mtu"], 68, 65535, &n)) return fail("mtu: not an MTU (68 to 65535)");
    r->uMtu = static_cast<uint32_t>(n);
    std::vector<std::string> addresses, routes;
    // NetPortList has already put its own reason in *why, so this returns directly and does not go
    // through fail.
    if (!NetPortList(values, "addresses", &addresses, why) || !NetPortList(values, "routes", &routes, why)) return false;
    r->addresses.clear();
    for (const std::string& a : addresses) {
        const size_t slash = a.find('/');
        int family = 0;
        if (slash == std::string::npos || !IpAddress(a.substr(0, slash), &family) ||
            !Number(a.substr(slash + 1), 1, family == AF_INET ? 32 : 128, &n)) {
            // Quotes at most 64 bytes of the word to keep the message short.
            return fail("addresses: \"" + a.substr(0, 64) + "\" is not ADDRESS/PREFIX");
        }
        r->addresses.push_back(a);
    }
    r->routes.clear();
    for (const std::string& route : routes) {
        const size_t comma = route.find(',');
        int family = 0;
        if (comma == std::string::npos || !IpAddress(route.substr(0, comma), &family) ||
            !Number(route.substr(comma + 1), 0, 4294967295u, &n)) {
            return fail("routes: \"" + route.substr(0, 64) + "\" is not GATEWAY,METRIC");
        }
        r->routes.emplace_back(route.substr(0, comma), static_cast<uint32_t>(n));
    }
    return true;
}

// Reads until the end of the file instead of asking for its size, because files in /proc report a
// size of 0. O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
bool ReadSmallFile(const std::string& path, size_t most, std::string* text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    text->clear();
    char buffer[1024];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0 && text->size() <= most) text->append(buffer, static_cast<size_t>(n));
    ::close(fd);
    // A file over the bound is a failure, not a shortened text. The loop stops soon after the
    // bound is passed, so *text holds at most one buffer more than it and is not to be used after
    // false.
    return n >= 0 && text->size() <= most;
}

// The arguments process pid runs with; none when it cannot be read.
std::vector<std::string> Arguments(pid_t pid) {
    std::string cmdline;
    std::vector<std::string> args;
    if (pid <= 0 || !ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline", 64 * 1024, &cmdline)) return args;
    size_t from = 0;
    // The kernel gives the arguments each ended by a NUL. "pppd\0ttyUSB2\0nodetach\0" yields three
    // words; empty arguments are kept so that neighbours stay neighbours, and a last piece without
    // its NUL is taken as it is.
    while (from < cmdline.size()) {
        const size_t end = cmdline.find('\0', from);
        args.push_back(cmdline.substr(from, end == std::string::npos ? std::string::npos : end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return args;
}

// A process number the kernel may give: 2 to its limit.
bool ProcessNumber(const std::string& text, int64_t* pid) {
    // The digit check stands first so that std::stoll sees a short, purely numeric text. Seven
    // digits are enough for kMaxPid.
    if (!AllDigits(text, 7) || std::stoll(text) < 2 || std::stoll(text) > kMaxPid) return false;
    *pid = std::stoll(text);
    return true;
}

// A process's start time (clock ticks after boot).
bool StartTime(const std::string& text, uint64_t* start) {
    // Nineteen digits stay below the 64-bit unsigned limit, so the conversion cannot overflow.
    if (!AllDigits(text, 19)) return false;
    *start = std::stoull(text);
    return true;
}

bool ParseDhcp(std::map<std::string, std::string>& values, SLinkRecord* r, std::string* why) {
    const auto fail = [why](const std::string& reason) {
        *why = reason;
        return false;
    };
    // A DHCP record holds all the net-port fields as well, so those are checked first, and a fault
    // there leaves its reason in *why.
    if (!ParseNetPort(values, r, why)) return false;
    if (!ProcessNumber(values["client_pid"], &r->iClientPid)) return fail("client_pid: not a process number");
    if (!StartTime(values["client_start"], &r->uClientStart)) return fail("client_start: not a number");
    r->strReportPipe = values["report"];
    // Printable refuses an empty path, which makes the look at the first character valid.
    if (!Printable(r->strReportPipe, kMaxPortBytes, false) || r->strReportPipe[0] != '/' ||
        r->strReportPipe.find("/../") != std::string::npos || r->strReportPipe.find("/./") != std::string::npos) {
        return fail("report: not an absolute path");
    }
    r->strLease = values["lease"];
    dhcp_link::SLease lease;
    // The parsed lease is thrown away: the call serves as the check that the text can be parsed,
    // and the record keeps the text itself.
    if (!Printable(r->strLease, kMaxLinkBytes, true) || !dhcp_link::ParseLeaseText(r->strLease, "", &lease)) {
        return fail("lease: not \"ADDRESS/PREFIX ROUTER MTU [DNS...]\"");
    }
    r->strDomain = values["domain"];
    if (r->strDomain.size() > kMaxLinkBytes || r->strDomain.find_first_not_of(dhcp_link::kDomainCharacters) != std::string::npos) {
        return fail("domain: not host-name characters");
    }
    return true;
}

}  // namespace

// Values are written without any escaping. A new line inside one would start a line of its own,
// which Parse refuses as having no '=', as an unknown or repeated key, or as a key of another
// kind; that is why Write parses the result before using it.
std::string Format(const SLinkRecord& r) {
    const std::string head = "version=1\nentry=" + r.strEntry + "\ndevice=" + r.strDevice + "\nmodem=" + r.strModemPath +
                             "\nbearer=" + r.strBearerPath + "\nkind=" + r.strKind;
    // Any other kind takes the PPP layout below. A kind that is not known is therefore written out
    // here and refused by Parse.
    if (r.strKind == "netport" || r.strKind == "dhcp") {
        std::string addresses, routes;
        // The separator depends on the string built so far, so the first item gets none: two
        // addresses come out as "A B", and an empty list as an empty value.
        for (const auto& a : r.addresses) addresses += (addresses.empty() ? "" : " ") + a;
        for (const auto& [gateway, metric] : r.routes) {
            routes += (routes.empty() ? "" : " ") + gateway + "," + std::to_string(metric);
        }
        return head + "\ninterface=" + r.strInterface + "\nifindex=" + std::to_string(r.iIfIndex) +
               "\nup=" + (r.bBroughtUp ? "1" : "0") + "\nmtu_before=" + std::to_string(r.uMtuBefore) +
               "\nmtu=" + std::to_string(r.uMtu) + "\nprimary=" + (r.bPrimaryRoute ? "1" : "0") +
               "\ndns=" + (r.bDns ? "1" : "0") +
               "\naddresses=" + addresses + "\nroutes=" + routes + "\nboot=" + r.strBootId + "\n" +
               (r.strKind == "dhcp" ? "client_pid=" + std::to_string(r.iClientPid) +
                                          "\nclient_start=" + std::to_string(r.uClientStart) + "\nreport=" +
                                          r.strReportPipe + "\nlease=" + r.strLease + "\ndomain=" + r.strDomain + "\n"
                                    : std::string());
    }
    return head + "\nport=" + r.strPort + "\npid=" + std::to_string(r.iPppPid) + "\nstart=" + std::to_string(r.uPppStart) +
           "\nboot=" + r.strBootId + "\nlink=" + r.strLink + "\n";
}

// Works in stages: the whole text, the lines into a map, the set of keys for the kind, then each
// value. *record is assigned after the last check, so a caller's record is unchanged when this
// returns false. The order of the lines does not matter.
bool Parse(const std::string& text, SLinkRecord* record, std::string* why) {
    const auto fail = [why](const std::string& reason) {
        *why = reason;
        return false;
    };
    if (text.size() > kMaxRecordBytes) return fail("longer than " + std::to_string(kMaxRecordBytes) + " bytes");
    if (text.find('\0') != std::string::npos) return fail("a NUL byte");
    // The final new line shows that the last line is whole. It also guarantees that the search in
    // the loop below finds an end for each line.
    if (text.empty() || text.back() != '\n') return fail("not ended by a new line (cut short)");
    // A new field needs its key in one of these sets as well as in Format and in the value checks;
    // otherwise Parse refuses what Format writes.
    static const std::set<std::string> kCommonKeys = {"version", "entry", "device", "modem", "bearer", "kind", "boot"};
    static const std::set<std::string> kPppKeys = {"port", "pid", "start", "link"};
    static const std::set<std::string> kNetPortKeys = {"interface",  "ifindex", "up",        "mtu_before",
                                                       "mtu",        "primary", "addresses", "routes",
                                                       "dns"};
    static const std::set<std::string> kDhcpKeys = {"client_pid", "client_start", "report", "lease", "domain"};
    std::map<std::string, std::string> values;
    size_t from = 0;
    while (from < text.size()) {
        const size_t end = text.find('\n', from);
        const std::string line = text.substr(from, end - from);
        from = end + 1;
        // Splits at the first '=', so a value may contain more of them: "entry=a=b" gives the key
        // "entry" and the value "a=b".
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("a line without '='");
        const std::string key = line.substr(0, eq);
        if (kCommonKeys.count(key) == 0 && kPppKeys.count(key) == 0 && kNetPortKeys.count(key) == 0 &&
            kDhcpKeys.count(key) == 0) {
            return fail("unknown key \"" + key.substr(0, 32) + "\"");
        }
        // emplace does not replace an existing key, and its second result is false then. A
        // repeated key is a fault, so neither the first nor the last value silently wins.
        if (!values.emplace(key, line.substr(eq + 1)).second) return fail("key " + key + " twice");
    }
    const auto kindIt = values.find("kind");
    if (kindIt == values.end()) return fail("key kind missing");
    if (kindIt->second != "ppp" && kindIt->second != "netport" && kindIt->second != "dhcp") {
        return fail("kind: not ppp, netport or dhcp");
    }
    const bool dhcp = kindIt->second == "dhcp";
    const bool netPort = dhcp || kindIt->second == "netport";
    // Each kind's keys, all of them; the other kinds' keys, none.
    std::vector<const std::set<std::string>*> wanted{&kCommonKeys}, refused;
    (netPort ? wanted : refused).push_back(&kNetPortKeys);
    (dhcp ? wanted : refused).push_back(&kDhcpKeys);
    (netPort ? refused : wanted).push_back(&kPppKeys);
    // After this loop each key of the record's kind is in the map, so the lookups with [] from
    // here on find a value and do not add an empty one.
    for (const std::set<std::string>* keys : wanted) {
        for (const std::string& key : *keys) {
            if (values.count(key) == 0) return fail("key " + key + " missing");
        }
    }
    for (const std::set<std::string>* keys : refused) {
        for (const std::string& key : *keys) {
            if (values.count(key) != 0) return fail("key " + key + " in a record of another kind");
        }
    }
    // Checked after the keys, so a text of another version with different keys is reported by its
    // keys and not by its version.
    if (values["version"] != "1") return fail("version is not 1");
    SLinkRecord r;
    r.strEntry = values["entry"];
    if (!Name(r.strEntry, kMaxNameBytes, false)) return fail("entry: empty, too long, not UTF-8 or a control character");
    r.strDevice = values["device"];
    if (!Name(r.strDevice, kMaxNameBytes, true)) return fail("device: too long, not UTF-8 or a control character");
    r.strModemPath = values["modem"];
    if (!ObjectPath(r.strModemPath, kModemPrefix)) return fail("modem: not a modem's object path");
    r.strBearerPath = values["bearer"];
    if (!ObjectPath(r.strBearerPath, kBearerPrefix)) return fail("bearer: not a bearer's object path");
    r.strKind = values["kind"];
    r.strBootId = values["boot"];
    if (!BootIdText(r.strBootId)) return fail("boot: not a boot id");
    if (netPort) {
        // Both parsers set *why themselves, hence the plain return.
        if (!(dhcp ? ParseDhcp(values, &r, why) : ParseNetPort(values, &r, why))) return false;
        *record = std::move(r);
        return true;
    }
    r.strPort = values["port"];
    if (!Printable(r.strPort, kMaxPortBytes, false)) return fail("port: empty, too long or not printable");
    if (!ProcessNumber(values["pid"], &r.iPppPid)) return fail("pid: not a process number");
    if (!StartTime(values["start"], &r.uPppStart)) return fail("start: not a number");
    r.strLink = values["link"];
    if (!LinkText(r.strLink)) return fail("link: not \"IFNAME LOCAL PEER MTU [DNS...]\"");
    *record = std::move(r);
    return true;
}

// The number is all digits, so the name cannot contain a slash and stays inside the folder. A path
// ending in "/Bearer/7" gives "bearer-7.link".
std::string FileName(const std::string& bearerPath) {
    if (!ObjectPath(bearerPath, kBearerPrefix)) return std::string();
    return "bearer-" + bearerPath.substr(std::strlen(kBearerPrefix)) + ".link";
}

bool ParseStartTime(const std::string& stat, uint64_t* start) {
    // "PID (COMM) STATE PPID ...": the name may hold spaces and parentheses; the fields count
    // from the last ')'. The start time is field 22, the 20th after the name.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(stat.substr(close + 1));
    std::string field;
    // i is the field's number in the stat line: the first pass reads field 3, the state, and the
    // last one leaves field 22 in the variable.
    for (int i = 3; i <= 22; ++i) {
        if (!(in >> field)) return false;
    }
    if (!AllDigits(field, 19)) return false;
    *start = std::stoull(field);
    return true;
}

// Fails for a process that is gone as well as for a text that does not parse; *start is then left
// as it was.
bool ProcessStartTime(pid_t pid, uint64_t* start) {
    std::string stat;
    return pid > 0 && ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096, &stat) &&
           ParseStartTime(stat, start);
}

// An unreadable stat counts as ended, since the entry in /proc goes away with the process. A text
// that is read but has no recognisable state counts as still running.
bool HasEnded(pid_t pid) {
    std::string stat;
    if (pid <= 0 || !ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096, &stat)) return true;
    // "PID (COMM) STATE ...": the state follows the last ')'.
    const size_t close = stat.rfind(')');
    // The state is two places after the parenthesis: in "812 (pppd) Z 1" the ')' is at 9 and the
    // 'Z' at 11. The length is tested before that place is read.
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// The kernel ends the id with a new line, which has to go because BootIdText wants exactly 36
// characters. The result is empty on failure, and a record with an empty boot id does not pass
// Parse, so Write refuses it.
std::string BootId() {
    std::string text;
    if (!ReadSmallFile("/proc/sys/kernel/random/boot_id", 64, &text)) return std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return BootIdText(text) ? text : std::string();
}

// Wants the two arguments next to each other, at any place after the program's name. A zombie has
// an empty command line and so gives false.
bool RunsOnPort(pid_t pid, const std::string& port) {
    const std::vector<std::string> args = Arguments(pid);
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == port && args[i + 1] == "nodetach") return true;
    }
    return false;
}

// Each of the three marks may stand anywhere and in any order, but all must be found. An option
// and its value have to be separate arguments: "-i wwan0" matches, "-iwwan0" does not.
bool RunsDhcpOn(pid_t pid, const std::string& interfaceName) {
    const std::vector<std::string> args = Arguments(pid);
    bool foreground = false, onInterface = false, ourHook = false;
    const std::string hook = "/dialup-dhcp-hook";
    for (size_t i = 1; i < args.size(); ++i) {
        const bool hasNext = i + 1 < args.size();
        foreground = foreground || args[i] == "-f";
        onInterface = onInterface || (hasNext && args[i] == "-i" && args[i + 1] == interfaceName);
        // Compares the end of the script's path, so the install folder may differ. The path must
        // be longer than the suffix, which means some folder has to come before it.
        ourHook = ourHook || (hasNext && args[i] == "-s" && args[i + 1].size() > hook.size() &&
                              args[i + 1].compare(args[i + 1].size() - hook.size(), hook.size(), hook) == 0);
    }
    return foreground && onInterface && ourHook;
}

std::string DefaultFolder() {
    // Uses the effective user, the same identity that PrepareFolder and ReadAll compare file
    // owners with.
    if (::geteuid() == 0) return "/run/dialup-host/links";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is treated like a missing one. PrepareFolder refuses the empty result as
    // not absolute.
    if (runtime == nullptr || runtime[0] != '/') return std::string();
    return std::string(runtime) + "/dialup-host/links";
}

bool PrepareFolder(const std::string& folder, std::string* why) {
    if (folder.empty() || folder[0] != '/') {
        *why = "not an absolute path";
        return false;
    }
    // The folders on the way are made as the service makes its own (0755, or 0700 at the end).
    for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = "cannot make " + part + ": " + std::strerror(errno);
            return false;
        }
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot make it: " + std::string(std::strerror(errno));
        return false;
    }
    struct stat st {};
    // mkdir also reports EEXIST for a file or a link of that name, so what is there must be looked
    // at. lstat describes a symbolic link itself, which then fails the folder test.
    if (::lstat(folder.c_str(), &st) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "not a folder (or a symbolic link)";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *why = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    // An existing folder of ours is tightened instead of refused: 0755 & 077 is 055, so its mode
    // is set to 0700. The owner is checked before this, so another user's folder is not changed,
    // even by root.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        *why = "open to others, and its mode cannot be set to 0700";
        return false;
    }
    return true;
}

// On success with lockFd, the caller owns the descriptor, and closing it gives up the lock. On
// failure *lockFd is not set, and an earlier record of the bearer stays in place because the
// rename is the last step that can fail.
bool Write(const std::string& folder, const SLinkRecord& record, int* lockFd, std::string* why) {
    const std::string name = FileName(record.strBearerPath);
    if (name.empty()) {
        *why = "not a bearer's path";
        return false;
    }
    const std::string text = Format(record);
    std::string check;
    SLinkRecord parsed;
    // Refuses a record that ReadAll would later reject, such as one with an empty boot id or over
    // the size bound, while the caller can still act on the reason.
    if (!Parse(text, &parsed, &check)) {
        *why = "the record would not read back: " + check;
        return false;
    }
    const std::string path = folder + "/" + name;
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    // O_EXCL insists on a new file, so a leftover from an interrupted write is unlinked above.
    // O_CLOEXEC matters for the lock: a program started by this process would otherwise inherit
    // the descriptor and keep the lock after the host has gone.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    // Locked before it is in place: no other process takes it over meanwhile.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // A short write counts as a failure too, so a partial text is not moved into place.
    const bool written = locked && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // rename swaps the file in one step, so a reader sees the old record or the new one. The flock
    // belongs to the open file and not to its name, so it carries over to the final path.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        *why = "cannot write " + path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    if (lockFd != nullptr) {
        *lockFd = fd;
    } else {
        ::close(fd);
    }
    return true;
}

// On success the caller owns the descriptor and holds the lock until it is closed. flock treats
// separate opens as separate holders, so a record this same process locked through Write is
// reported as busy as well.
int Lock(const std::string& path, bool* busy) {
    *busy = false;
    // Reading is enough, as flock does not ask for write access.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    // LOCK_NB makes a held lock an immediate error instead of a wait; EWOULDBLOCK tells that case
    // from other failures.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *busy = errno == EWOULDBLOCK;
        ::close(fd);
        return -1;
    }
    return fd;
}

bool Remove(const std::string& folder, const std::string& bearerPath) {
    const std::string name = FileName(bearerPath);
    // A path that gives no file name cannot have a record, so there is nothing to remove and the
    // answer is true.
    if (folder.empty() || name.empty()) return true;
    // Unlinking does not close a descriptor from Write or Lock; that remains with its holder.
    return ::unlink((folder + "/" + name).c_str()) == 0 || errno == ENOENT;
}

// Refused files are returned too, with bValid false and the reason in strWhy, so callers must look
// at bValid before using the record. A folder that cannot be opened gives an empty list. No lock
// is taken here, and the order is whatever readdir gives.
std::vector<SReadRecord> ReadAll(const std::string& folder) {
    std::vector<SReadRecord> records;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return records;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Compares one character more than the prefix to include the dash: "dialup-dhcp-1" is
        // skipped, while "dialup-dhcpx" goes on and is listed as not a record's name.
        if (name.compare(0, std::strlen(kReportFolderPrefix) + 1, std::string(kReportFolderPrefix) + "-") == 0) continue;
        // Counts refused files as well as valid ones, but not the report folders skipped above.
        if (records.size() >= kMaxRecords) break;
        SReadRecord read;
        read.strFile = name;
        const std::string path = folder + "/" + name;
        struct stat st {};
        std::string text;
        // 13 is "bearer-" (7), one digit and ".link" (5). In "bearer-12.link", 14 characters long,
        // substr(7, 2) is the "12". The length is tested first so that the subtractions cannot
        // wrap. A leftover ".new" file ends up here as well.
        if (name.size() < 13 || name.compare(0, 7, "bearer-") != 0 || name.compare(name.size() - 5, 5, ".link") != 0 ||
            !AllDigits(name.substr(7, name.size() - 12), 10)) {
            read.strWhy = "not a record's name";
        } else if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            read.strWhy = "not a regular file";
        } else if (st.st_uid != ::geteuid()) {
            read.strWhy = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
        } else if ((st.st_mode & 077) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
            read.strWhy = std::string("open to others (mode ") + mode + ")";
        } else if (st.st_size > static_cast<off_t>(kMaxRecordBytes) || !ReadSmallFile(path, kMaxRecordBytes, &text)) {
            read.strWhy = "longer than " + std::to_string(kMaxRecordBytes) + " bytes, or unreadable";
        } else if (!Parse(text, &read.record, &read.strWhy)) {
            // strWhy says what
        } else if (FileName(read.record.strBearerPath) != name) {
            read.strWhy = "its bearer is not the one its name says";
        } else {
            read.bValid = true;
        }
        records.push_back(std::move(read));
    }
    ::closedir(dir);
    return records;
}

}  // namespace link_record
