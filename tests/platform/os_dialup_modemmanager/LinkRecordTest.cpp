// The link records of the modem-daemon backend, read back as outside input: every malformed
// field is refused, and only a file of ours, closed to others and named after its own bearer,
// is read.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LinkRecord.h"

namespace {

using link_record::SLinkRecord;

// Valid PPP record that the rows below spoil one line at a time. strKind keeps its default, which
// the tests treat as a PPP record. The bearer's number 12 is also what gives the file name
// bearer-12.link in the folder tests, so the two must change together.
SLinkRecord GoodRecord() {
    SLinkRecord r;
    r.strEntry = "UMTS \xc3\xa9t\xc3\xa9";  // UTF-8 beyond ASCII
    r.strDevice = "abstract:modem-1";
    r.strModemPath = "/org/freedesktop/ModemManager1/Modem/0";
    r.strBearerPath = "/org/freedesktop/ModemManager1/Bearer/12";
    r.strPort = "ttyUSB2";
    r.iPppPid = 4242;
    r.uPppStart = 123456789;
    r.strBootId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    // Words separated by single spaces: interface, own address, peer address, MTU, then the DNS
    // servers. The first four are required and the servers may be absent, as the record in its
    // first layout shows.
    r.strLink = "ppp0 10.64.1.7 10.64.1.8 1500 10.11.12.13 10.11.12.14";
    return r;
}

// A record's text with the line of one key replaced (or removed, with an empty line).
std::string WithLine(const SLinkRecord& record, const std::string& key, const std::string& line) {
    // The added new line lets the first key be found like the others. With it in front and '='
    // behind, a key matches only as a whole: "pid" is not found inside "client_pid=", nor "mtu" in
    // "mtu_before=".
    const std::string text = "\n" + link_record::Format(record);
    // The + 1 steps from the new line to the key's first letter. The key must be in the record:
    // for an absent one find gives npos, the sum wraps to 0, and the final cut then takes a
    // character of the text instead of the added new line.
    const size_t at = text.find("\n" + key + "=") + 1;
    const size_t end = text.find('\n', at);
    // Replacing version in "version=1\nentry=..." gives at 1 and end 10: the added new line,
    // "version=2", a new line and the text from 11 on are joined, and substr(1) drops the added
    // new line again. An empty line adds no new line of its own, so the key's whole line goes and
    // no blank one stays.
    return (text.substr(0, at) + line + (line.empty() ? "" : "\n") + text.substr(end + 1)).substr(1);
}

std::string With(const std::string& key, const std::string& line) { return WithLine(GoodRecord(), key, line); }

TEST(LinkRecord, AWrittenRecordReadsBackTheSame) {
    SLinkRecord read;
    std::string why;
    // ASSERT and not EXPECT, since after a refused parse the comparisons below would say nothing.
    ASSERT_TRUE(link_record::Parse(link_record::Format(GoodRecord()), &read, &why)) << why;
    const SLinkRecord good = GoodRecord();
    EXPECT_EQ(read.strEntry, good.strEntry);
    EXPECT_EQ(read.strDevice, good.strDevice);
    EXPECT_EQ(read.strModemPath, good.strModemPath);
    EXPECT_EQ(read.strBearerPath, good.strBearerPath);
    EXPECT_EQ(read.strPort, good.strPort);
    EXPECT_EQ(read.iPppPid, good.iPppPid);
    EXPECT_EQ(read.uPppStart, good.uPppStart);
    EXPECT_EQ(read.strBootId, good.strBootId);
    EXPECT_EQ(read.strLink, good.strLink);
    // An empty device name is allowed.
    EXPECT_TRUE(link_record::Parse(With("device", "device="), &read, &why)) << why;
}

// One row of a refusal table. The reason is matched as a part, so a row can name just the key at
// fault or quote a longer piece of the message.
struct SMalformed {
    const char* name;
    // A std::string because one row holds a NUL byte, where a plain C string would end.
    std::string text;
    const char* why;  // a part of the reason given
};

// Each row is refused, with its reason.
void ExpectRefused(const std::vector<SMalformed>& rows) {
    for (const SMalformed& row : rows) {
        // Record and reason are new for each row, so a reason left by the row before cannot
        // satisfy this one. EXPECT lets the later rows run after one fails.
        SLinkRecord read;
        std::string why;
        EXPECT_FALSE(link_record::Parse(row.text, &read, &why)) << row.name;
        // The refusal alone is not enough: a row spoilt in an unintended way would also be
        // refused, but for another reason.
        EXPECT_NE(why.find(row.why), std::string::npos) << row.name << ": " << why;
    }
}

TEST(LinkRecord, MalformedRecordsAreRefusedWithTheirFault) {
    // This text ends with a new line, so a row that appends to it adds one whole line, and the row
    // that drops the last 3 characters loses that ending.
    const std::string good = link_record::Format(GoodRecord());
    // Numeric rows sit just past their bound: pid 4194305 against 4194304, an entry of 1001
    // characters. The NUL row gives its length, 10, because the constructor would otherwise stop
    // at the NUL. Literals such as "a\x01" "b" are split because b is a hex digit and would be
    // read into the escape. The record renamed to netport lacks that kind's keys and also carries
    // PPP keys; the missing key is the reason expected.
    const std::vector<SMalformed> rows = {
        {"empty", "", "not ended by a new line"},
        {"cut short", good.substr(0, good.size() - 3), "not ended by a new line"},
        {"too long", good + "link=" + std::string(5000, 'a') + "\n", "longer than 4096"},
        {"a NUL byte", With("device", std::string("device=a\0b", 10)), "NUL"},
        {"a line without '='", good + "garbage\n", "without '='"},
        {"an unknown key", good + "password=secret\n", "unknown key \"password\""},
        {"a key twice", good + "pid=1234\n", "key pid twice"},
        {"a key missing", With("boot", ""), "key boot missing"},
        {"another version", With("version", "version=2"), "version"},
        {"an empty entry", With("entry", "entry="), "entry"},
        {"a control character in the entry", With("entry", "entry=a\x01" "b"), "entry"},
        {"an entry that is not UTF-8", With("entry", "entry=a\xff" "b"), "entry"},
        {"an overlong UTF-8 form", With("entry", "entry=a\xc0\xaf"), "entry"},
        {"a UTF-16 surrogate in UTF-8", With("entry", "entry=\xed\xa0\x80"), "entry"},
        {"a cut UTF-8 sequence", With("entry", "entry=ab\xe2\x82"), "entry"},
        {"an entry too long", With("entry", "entry=" + std::string(1001, 'x')), "entry"},
        {"a device with a control character", With("device", "device=a\tb"), "device"},
        {"a modem path elsewhere", With("modem", "modem=/org/example/Modem/0"), "modem"},
        {"a modem path that climbs", With("modem", "modem=/org/freedesktop/ModemManager1/Modem/../x"), "modem"},
        {"a bearer path without its number", With("bearer", "bearer=/org/freedesktop/ModemManager1/Bearer/"),
         "bearer"},
        {"a bearer number too long", With("bearer", "bearer=/org/freedesktop/ModemManager1/Bearer/12345678901"),
         "bearer"},
        {"a modem's path as the bearer", With("bearer", "bearer=/org/freedesktop/ModemManager1/Modem/0"), "bearer"},
        {"another kind", With("kind", "kind=slip"), "kind"},
        {"a PPP record that calls itself a net port", With("kind", "kind=netport"), "missing"},
        {"a net port's key in a PPP record", good + "ifindex=3\n", "key ifindex in a record of another kind"},
        {"an empty port", With("port", "port="), "port"},
        {"a port with a space", With("port", "port=tty USB2"), "port"},
        {"pid 0", With("pid", "pid=0"), "pid"},
        {"pid 1 (init)", With("pid", "pid=1"), "pid"},
        {"a negative pid", With("pid", "pid=-5"), "pid"},
        {"a pid beyond the kernel's limit", With("pid", "pid=4194305"), "pid"},
        {"a pid with letters", With("pid", "pid=12ab"), "pid"},
        {"a pid with a sign", With("pid", "pid=+12"), "pid"},
        {"a start time not a number", With("start", "start=soon"), "start"},
        {"a start time too long", With("start", "start=12345678901234567890"), "start"},
        {"a boot id in capitals", With("boot", "boot=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"), "boot"},
        {"a boot id cut", With("boot", "boot=0f1e2d3c-4b5a-6978-8796"), "boot"},
        {"a link of three words", With("link", "link=ppp0 10.64.1.7 10.64.1.8"), "link"},
        {"a link whose MTU is no number", With("link", "link=ppp0 10.64.1.7 10.64.1.8 big"), "link"},
        {"a link with a tab", With("link", "link=ppp0\t10.64.1.7 10.64.1.8 1500"), "link"},
        {"an interface name too long", With("link", "link=ppp0123456789abcdef 1 2 1500"), "link"},
    };
    ExpectRefused(rows);
}

// A PPP record as this library has always written it still reads.
TEST(LinkRecord, APppRecordInItsFirstLayoutStillReads) {
    // The order of the keys matters here, as the text is compared with what Format writes, byte
    // for byte. The empty device and the link without DNS servers are part of the case.
    const std::string text =
        "version=1\nentry=UMTS\ndevice=\nmodem=/org/freedesktop/ModemManager1/Modem/0\n"
        "bearer=/org/freedesktop/ModemManager1/Bearer/3\nkind=ppp\nport=ttyUSB2\npid=4242\nstart=99\n"
        "boot=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\nlink=ppp0 10.64.1.7 10.64.1.8 1500\n";
    SLinkRecord read;
    std::string why;
    ASSERT_TRUE(link_record::Parse(text, &read, &why)) << why;
    EXPECT_EQ("ppp", read.strKind);
    EXPECT_EQ(4242, read.iPppPid);
    // Reading and writing again must change nothing: a key added to PPP records, or a changed
    // order of keys, fails here.
    EXPECT_EQ(text, link_record::Format(read));
}

// A valid record of a network interface set up without PPP. It sets none of the PPP fields, and
// leaves the device name empty, which a record may have.
SLinkRecord GoodNetPortRecord() {
    SLinkRecord r;
    r.strEntry = "LTE";
    r.strModemPath = "/org/freedesktop/ModemManager1/Modem/1";
    r.strBearerPath = "/org/freedesktop/ModemManager1/Bearer/4";
    r.strKind = "netport";
    r.strBootId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    r.strInterface = "wwan0";
    r.iIfIndex = 7;
    r.bBroughtUp = true;
    // The MTU found before and the one applied differ, so a reader or writer that swaps the two is
    // noticed.
    r.uMtuBefore = 1500;
    r.uMtu = 1400;
    r.bPrimaryRoute = true;
    r.bDns = true;
    r.addresses = {"10.77.0.2/24", "fd77::2/64"};
    r.routes = {{"10.77.0.1", 0}, {"fd77::1", 1024}};
    return r;
}

std::string WithNetPort(const std::string& key, const std::string& line) {
    return WithLine(GoodNetPortRecord(), key, line);
}

TEST(LinkRecord, ANetPortRecordReadsBackWhatWasApplied) {
    const SLinkRecord good = GoodNetPortRecord();
    SLinkRecord read;
    std::string why;
    ASSERT_TRUE(link_record::Parse(link_record::Format(good), &read, &why)) << why;
    EXPECT_EQ("netport", read.strKind);
    EXPECT_EQ(good.strInterface, read.strInterface);
    EXPECT_EQ(good.iIfIndex, read.iIfIndex);
    EXPECT_TRUE(read.bBroughtUp);
    EXPECT_EQ(1500u, read.uMtuBefore);
    EXPECT_EQ(1400u, read.uMtu);
    EXPECT_TRUE(read.bPrimaryRoute);
    EXPECT_TRUE(read.bDns);
    EXPECT_EQ(good.addresses, read.addresses);
    EXPECT_EQ(good.routes, read.routes);
    // The port belongs to PPP records, so nothing may fill it here.
    EXPECT_TRUE(read.strPort.empty());
    // Nothing added (every address the interface's own already) and no gateway: still a record.
    ASSERT_TRUE(link_record::Parse(WithNetPort("addresses", "addresses="), &read, &why)) << why;
    // The same record object is parsed into again: it held two addresses from the first parse, so
    // an empty list shows that the old values do not survive.
    EXPECT_TRUE(read.addresses.empty());
    ASSERT_TRUE(link_record::Parse(WithNetPort("routes", "routes="), &read, &why)) << why;
    // Likewise for the routes, which both earlier parses had filled.
    EXPECT_TRUE(read.routes.empty());
}

TEST(LinkRecord, MalformedNetPortFieldsAreRefused) {
    const std::string good = link_record::Format(GoodNetPortRecord());
    std::string nine;
    for (int i = 1; i <= 9; ++i) nine += (i > 1 ? " 10.0.0." : "10.0.0.") + std::to_string(i) + "/32";
    // Most numbers lie one step outside their range: ifindex 2147483648 is one above the largest
    // signed 32-bit value, metric 4294967296 one above the largest unsigned one, and the MTUs 67
    // and 65536 enclose 68 to 65535. The long interface name has 17 characters, where Linux takes
    // 15.
    const std::vector<SMalformed> rows = {
        {"a key missing", WithNetPort("mtu_before", ""), "key mtu_before missing"},
        {"a PPP key in it", good + "pid=4242\n", "key pid in a record of another kind"},
        {"an empty interface", WithNetPort("interface", "interface="), "interface"},
        {"an interface name too long", WithNetPort("interface", "interface=wwan0123456789abc"), "interface"},
        {"an interface name with a slash", WithNetPort("interface", "interface=../eth0"), "interface"},
        {"an interface name with a space", WithNetPort("interface", "interface=wwan 0"), "interface"},
        {"ifindex 0", WithNetPort("ifindex", "ifindex=0"), "ifindex"},
        {"a negative ifindex", WithNetPort("ifindex", "ifindex=-3"), "ifindex"},
        {"an ifindex too large", WithNetPort("ifindex", "ifindex=2147483648"), "ifindex"},
        {"up not a flag", WithNetPort("up", "up=yes"), "up"},
        {"primary not a flag", WithNetPort("primary", "primary=2"), "primary"},
        {"dns not a flag", WithNetPort("dns", "dns=true"), "dns"},
        {"an MTU below 68", WithNetPort("mtu", "mtu=67"), "mtu"},
        {"an MTU above 65535", WithNetPort("mtu", "mtu=65536"), "mtu"},
        {"an old MTU not a number", WithNetPort("mtu_before", "mtu_before=big"), "mtu_before"},
        {"an address without a prefix", WithNetPort("addresses", "addresses=10.77.0.2"), "addresses"},
        {"an IPv4 prefix above 32", WithNetPort("addresses", "addresses=10.77.0.2/33"), "addresses"},
        {"an IPv6 prefix above 128", WithNetPort("addresses", "addresses=fd77::2/129"), "addresses"},
        {"a prefix 0", WithNetPort("addresses", "addresses=10.77.0.2/0"), "addresses"},
        {"an address that is no address", WithNetPort("addresses", "addresses=10.77.0.300/24"), "addresses"},
        {"a host name as the address", WithNetPort("addresses", "addresses=example.org/24"), "addresses"},
        {"an address with a tab", WithNetPort("addresses", "addresses=10.77.0.2/24\tfd77::2/64"), "addresses"},
        {"more than eight addresses", WithNetPort("addresses", "addresses=" + nine), "more than 8"},
        {"a route without its metric", WithNetPort("routes", "routes=10.77.0.1"), "routes"},
        {"a route's metric too large", WithNetPort("routes", "routes=10.77.0.1,4294967296"), "routes"},
        {"a route's metric negative", WithNetPort("routes", "routes=10.77.0.1,-1"), "routes"},
        {"a route via no address", WithNetPort("routes", "routes=gateway,0"), "routes"},
    };
    ExpectRefused(rows);
}

// A DHCP record is a net port's record with the client and its lease added, so it starts from that
// one and replaces the kind. The fields kept from it are checked by the same rules.
SLinkRecord GoodDhcpRecord() {
    SLinkRecord r = GoodNetPortRecord();
    r.strKind = "dhcp";
    r.iClientPid = 5151;
    r.uClientStart = 987654321;
    r.strReportPipe = "/run/user/0/dialup-dhcp-Ab12Cd/lease";
    // Address with prefix, router, MTU, then the DNS servers. A "-" stands for no router and 0 for
    // no MTU, as the shortest lease in the next test shows.
    r.strLease = "10.77.0.2/24 10.77.0.1 1400 10.77.0.53 10.77.0.54";
    r.strDomain = "example.net lan";
    return r;
}

std::string WithDhcp(const std::string& key, const std::string& line) { return WithLine(GoodDhcpRecord(), key, line); }

TEST(LinkRecord, ADhcpRecordReadsBackItsLeaseAndItsClient) {
    const SLinkRecord good = GoodDhcpRecord();
    SLinkRecord read;
    std::string why;
    ASSERT_TRUE(link_record::Parse(link_record::Format(good), &read, &why)) << why;
    EXPECT_EQ("dhcp", read.strKind);
    EXPECT_EQ(good.strInterface, read.strInterface);
    EXPECT_EQ(good.addresses, read.addresses);
    EXPECT_EQ(good.routes, read.routes);
    EXPECT_EQ(5151, read.iClientPid);
    EXPECT_EQ(987654321u, read.uClientStart);
    EXPECT_EQ(good.strReportPipe, read.strReportPipe);
    EXPECT_EQ(good.strLease, read.strLease);
    EXPECT_EQ(good.strDomain, read.strDomain);
    // No router, no MTU, no DNS server, no domain: still a lease.
    ASSERT_TRUE(link_record::Parse(WithDhcp("lease", "lease=10.77.0.2/32 - 0"), &read, &why)) << why;
    ASSERT_TRUE(link_record::Parse(WithDhcp("domain", "domain="), &read, &why)) << why;
    // The two parses before this one had put a domain into the same object, so it must have been
    // cleared.
    EXPECT_TRUE(read.strDomain.empty());
}

TEST(LinkRecord, MalformedDhcpFieldsAreRefused) {
    const std::string good = link_record::Format(GoodDhcpRecord());
    // The kinds nest in one direction: a DHCP record takes the net port's keys, with their bounds
    // (mtu=12 is refused), while a net port's record refuses a DHCP key and a DHCP record refuses
    // a PPP one. In the lease an MTU of 0 means none, yet 67 is refused. The kind must match
    // whole, so dhcp6 does not pass as dhcp.
    const std::vector<SMalformed> rows = {
        {"its client missing", WithDhcp("client_pid", ""), "key client_pid missing"},
        {"a DHCP key in a static record", link_record::Format(GoodNetPortRecord()) + "report=/run/x/lease\n",
         "key report in a record of another kind"},
        {"a PPP key in it", good + "port=ttyUSB2\n", "key port in a record of another kind"},
        {"a net-port field wrong in it", WithDhcp("mtu", "mtu=12"), "mtu"},
        {"a pid of 1", WithDhcp("client_pid", "client_pid=1"), "client_pid"},
        {"a pid past the kernel's limit", WithDhcp("client_pid", "client_pid=4194305"), "client_pid"},
        {"a start time not a number", WithDhcp("client_start", "client_start=-5"), "client_start"},
        {"a relative pipe", WithDhcp("report", "report=dialup-dhcp-x/lease"), "report"},
        {"a pipe path up a folder", WithDhcp("report", "report=/run/user/0/../../etc/lease"), "report"},
        {"a pipe path with a space", WithDhcp("report", "report=/run/a b/lease"), "report"},
        {"a lease of IPv6", WithDhcp("lease", "lease=fd77::2/64 - 0"), "lease"},
        {"a lease without a prefix", WithDhcp("lease", "lease=10.77.0.2 10.77.0.1 1400"), "lease"},
        {"a lease without its MTU", WithDhcp("lease", "lease=10.77.0.2/24 10.77.0.1"), "lease"},
        {"a lease's MTU below 68", WithDhcp("lease", "lease=10.77.0.2/24 10.77.0.1 67"), "lease"},
        {"a lease's router no address", WithDhcp("lease", "lease=10.77.0.2/24 router 1400"), "lease"},
        {"a lease's DNS server no address", WithDhcp("lease", "lease=10.77.0.2/24 - 0 dns.example"), "lease"},
        {"a domain with a semicolon", WithDhcp("domain", "domain=a;reboot"), "domain"},
        {"kind unknown", WithDhcp("kind", "kind=dhcp6"), "kind"},
    };
    ExpectRefused(rows);
}

TEST(LinkRecord, TheStartTimeIsReadPastANameWithSpacesAndParentheses) {
    uint64_t start = 0;
    // Fields 4 to 21, then the start time, field 22.
    const std::string fields = " S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 987654 23 24\n";
    // The process name may itself hold ") ", so the fields count from the last parenthesis.
    // Counted from the first one, "x)" would be taken for field 3, all later fields would move by
    // one, and 21 would be read as the start time instead of 987654.
    ASSERT_TRUE(link_record::ParseStartTime("4242 (ppp d) x)" + fields, &start));
    EXPECT_EQ(start, 987654u);
    // Too few fields: after the name, S is field 3 and the text ends at field 5, long before field
    // 22.
    EXPECT_FALSE(link_record::ParseStartTime("4242 (pppd) S 1 2", &start));
    EXPECT_FALSE(link_record::ParseStartTime("no name at all", &start));
    // Field 22 is present here but negative, and a start time is an unsigned number.
    EXPECT_FALSE(link_record::ParseStartTime("1 (a) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 -3", &start));
    // This process's own.
    EXPECT_TRUE(link_record::ProcessStartTime(::getpid(), &start));
    EXPECT_GT(start, 0u);
    // This test program was not started on that port: a process that merely exists must not pass
    // for the one running on it.
    EXPECT_FALSE(link_record::RunsOnPort(::getpid(), "ttyUSB2"));
}

// A process that has ended is seen as ended while its parent has not reaped it yet (a client
// left to a parent that does not reap), and once it is gone; a running one is not.
TEST(LinkRecord, AnEndedProcessIsSeenAsEndedBeforeItIsReaped) {
    const pid_t child = ::fork();
    // Must stop the test on a failed fork: with child at -1, the kill below would send SIGKILL to
    // every process this user may signal.
    ASSERT_GE(child, 0);
    // The child just waits for its signal. It leaves through _exit, so that it cannot return into
    // the test runner and run the remaining tests a second time.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    EXPECT_FALSE(link_record::HasEnded(child));
    EXPECT_FALSE(link_record::HasEnded(::getpid()));
    // SIGKILL cannot be caught or ignored, so the child is certain to end and the wait below
    // cannot hang on it.
    ASSERT_EQ(0, ::kill(child, SIGKILL));
    siginfo_t info{};
    // Waited for without reaping it: it stays a zombie for the look below.
    ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));
    // A zombie still has its pid, and kill(pid, 0) still succeeds on it, so the existence of the
    // pid cannot be the answer here.
    EXPECT_TRUE(link_record::HasEnded(child)) << "a zombie was taken for a running process";
    // Reaps the child and frees its pid, which makes the second case: a process of which nothing
    // is left to look at.
    ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
    EXPECT_TRUE(link_record::HasEnded(child)) << "a reaped process was taken for a running one";
}

// The name is joined to the folder's path, so no other part of the bearer path may reach it.
// "Bearer/7" gives bearer-7.link; anything but a number after "Bearer/" gives the empty string,
// which means no name.
TEST(LinkRecord, FileNamesComeFromTheBearersNumberOnly) {
    EXPECT_EQ(link_record::FileName("/org/freedesktop/ModemManager1/Bearer/7"), "bearer-7.link");
    EXPECT_EQ(link_record::FileName("/org/freedesktop/ModemManager1/Bearer/../7"), "");
    EXPECT_EQ(link_record::FileName("/tmp/x"), "");
}

// Gives each test a temporary directory of its own. The records' folder inside it does not exist
// at first: a test calls PrepareFolder before it uses Put or writes a record.
class LinkRecordFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to the literal, because mkdtemp writes the chosen name over
        // the X's.
        char dir[] = "/tmp/link-record-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_strBase = dir;
        // Two levels below the base, neither of them made here, so PrepareFolder has to create the
        // parent as well.
        m_strFolder = m_strBase + "/run/links";
    }
    // Runs also when SetUp failed; m_strBase is then empty and rm -f without a path does nothing
    // and returns 0. The name from mkdtemp needs no quoting for the shell.
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + m_strBase).c_str()), 0); }
    // Places a file without going through link_record::Write, to make contents and modes that
    // Write would not produce.
    void Put(const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = m_strFolder + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, so the text is on file
        // before the mode changes.
        std::ofstream(path) << text;
        // The mode is set explicitly because the one given at creation depends on the umask.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    std::string m_strBase;
    std::string m_strFolder;
};

TEST_F(LinkRecordFolder, TheFolderIsMadeClosedToOthers) {
    std::string why;
    ASSERT_TRUE(link_record::PrepareFolder(m_strFolder, &why)) << why;
    struct stat st {};
    ASSERT_EQ(stat(m_strFolder.c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // One opened to others is closed again.
    ASSERT_EQ(chmod(m_strFolder.c_str(), 0777), 0);
    ASSERT_TRUE(link_record::PrepareFolder(m_strFolder, &why)) << why;
    ASSERT_EQ(stat(m_strFolder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A symbolic link in its place is refused.
    const std::string other = m_strBase + "/elsewhere";
    // The link points to the folder just accepted, so its target is in order and the link itself
    // is the one thing to refuse.
    ASSERT_EQ(symlink(m_strFolder.c_str(), other.c_str()), 0);
    EXPECT_FALSE(link_record::PrepareFolder(other, &why));
    EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;
    // A relative path would name a different folder with each working directory.
    EXPECT_FALSE(link_record::PrepareFolder("relative/links", &why));
}

TEST_F(LinkRecordFolder, OnlyOurOwnClosedWellNamedRecordsAreRead) {
    std::string why;
    ASSERT_TRUE(link_record::PrepareFolder(m_strFolder, &why)) << why;
    SLinkRecord good = GoodRecord();
    int lock = -1;
    // Write hands back the descriptor that holds the record's lock. The caller owns it, and
    // closing it releases the lock.
    ASSERT_TRUE(link_record::Write(m_strFolder, good, &lock, &why)) << why;
    ASSERT_GE(lock, 0);
    // Held by this descriptor: another one (as another process's) finds it busy until it closes.
    bool busy = false;
    EXPECT_EQ(link_record::Lock(m_strFolder + "/bearer-12.link", &busy), -1);
    EXPECT_TRUE(busy);
    ::close(lock);
    const int taken = link_record::Lock(m_strFolder + "/bearer-12.link", &busy);
    EXPECT_GE(taken, 0);
    // busy was still true from the refused attempt, so Lock has to set it on success too.
    EXPECT_FALSE(busy);
    ::close(taken);
    struct stat st {};
    ASSERT_EQ(stat((m_strFolder + "/bearer-12.link").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    SLinkRecord other = GoodRecord();
    other.strBearerPath = "/org/freedesktop/ModemManager1/Bearer/13";
    // Each file from here on has one fault of its own. This one has the right name and content,
    // and its mode alone is wrong.
    Put("bearer-13.link", link_record::Format(other), 0644);  // readable by others
    Put("bearer-14.link", link_record::Format(other), 0600);  // another bearer's record
    Put("bearer-15.link", std::string(5000, 'x'), 0600);      // beyond the bound
    Put("notes.txt", "not ours", 0600);
    // The link leads to the valid record, so following it would find nothing wrong; it must be
    // refused for not being a regular file.
    ASSERT_EQ(symlink((m_strFolder + "/bearer-12.link").c_str(), (m_strFolder + "/bearer-16.link").c_str()), 0);

    std::vector<std::string> valid;
    for (const auto& read : link_record::ReadAll(m_strFolder)) {
        // Called for each entry with every file name in turn; it returns at once unless the entry
        // is the file named, so at most one of the five calls below checks anything.
        const auto expect = [&](const char* file, const char* part) {
            if (read.strFile != file) return;
            EXPECT_FALSE(read.bValid) << file;
            EXPECT_NE(read.strWhy.find(part), std::string::npos) << file << ": " << read.strWhy;
        };
        if (read.bValid) valid.push_back(read.strFile);
        expect("bearer-13.link", "open to others (mode 0644)");
        expect("bearer-14.link", "not the one its name says");
        expect("bearer-15.link", "longer than 4096");
        expect("notes.txt", "not a record's name");
        expect("bearer-16.link", "not a regular file");
    }
    // The lock was closed before, and of all the files in the folder just the one made by Write
    // passes.
    EXPECT_EQ(valid, std::vector<std::string>{"bearer-12.link"});
    // Takes the bearer's path and not a file name; the next check shows that bearer-12.link is
    // what it removed.
    EXPECT_TRUE(link_record::Remove(m_strFolder, good.strBearerPath));
    EXPECT_FALSE(std::ifstream(m_strFolder + "/bearer-12.link").good());
    EXPECT_TRUE(link_record::Remove(m_strFolder, good.strBearerPath));  // none left is fine
    // A record that would not read back is never written.
    good.strEntry = "a\nport=x";
    // Written as it stands, this entry would become two lines, "entry=a" and "port=x", and so add
    // a key to the record. Write has to refuse it before a file is made.
    EXPECT_FALSE(link_record::Write(m_strFolder, good, nullptr, &why));
}

}  // namespace
