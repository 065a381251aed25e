/*
 * Looks error numbers up in one constant table and turns the matching row into text, JSON fields
 * or a yes-or-no on redialling. The text, JSON and retry functions all reach the table through
 * FindErrorAdvice, so the console and the JSON output carry the same wording for a number. A
 * number without a row is an ordinary case here, and each function has its own fallback for it.
 * MessageCodeNumber works one step earlier: it turns a message text into a number, which the
 * session then looks up. The functions share no state that changes, so they can be called in any
 * order and from several threads.
 */
#include "ErrorAdvice.h"

#include <iterator>

namespace dialup_host {

namespace {

// Sorted by number. The simulator, the modem-daemon and the remote-access backends share the
// numbers they have in common; each cause is worded so that it holds on all of them. The
// remote-access backend's 2007 is a system error that does not fit its report.
constexpr SErrorAdvice kAdvice[] = {
    {6, "the connection was already closed or never dialled through this library",
     "run status to see what is up, then connect again", true},
    {8, "the dial-up library ran out of memory", "close other programs, then connect again", true},
    {87, "a dial parameter is missing or not valid",
     "check apn, phone_number and user_name in [profile:NAME]", false},
    {602, "the modem port is already open", "close the other program that holds the modem, then connect again", true},
    {603, "the system's answer did not fit the space this program gave it", "connect again; if it repeats, see the trace (--trace FILE)", true},
    {604, "the system refused the connection's settings", "check phone_number and device_name in [profile:NAME]", false},
    {606, "the modem port is not connected", "check that the modem is plugged in, then connect again", true},
    {608, "the system has no device of the name the dial gave", "check device_name in [profile:NAME] against dialup-host devices", false},
    {609, "the system has no device of the type the dial gave", "check that the modem's driver is installed", false},
    {610, "the system refused a record this program passed", "see the trace (--trace FILE) for the call; the system may be older than this program expects", false},
    {615, "the system found no port for the modem", "check in the system's device manager that the modem has a port, then connect again", true},
    {617, "the modem is not ready to dial yet", "wait a moment and connect again", true},
    {618, "the modem port is not open", "connect again; if it repeats, unplug the modem and plug it back in", true},
    {619, "the link to the remote network could not be set up",
     "check the apn in [profile:NAME], then connect again", true},
    {621, "the system cannot open its phone book", "check that this user may change the system's dial-up connections", false},
    {622, "the system cannot read its phone book", "check the system's dial-up connections, then connect again", false},
    {623, "the system has no phone-book entry for the profile", "connect again; if it repeats, check the profile's name", true},
    {624, "the system cannot write its phone book", "check that this user may change the system's dial-up connections", false},
    {625, "the system's phone book is damaged", "repair or remove the damaged dial-up connection in the system's settings", false},
    {628, "the remote side closed the connection", "connect again; if it repeats, ask the provider", true},
    {629, "the modem lost the carrier signal", "check the signal or move the modem, then connect again", true},
    {631, "the dial was hung up on this computer (cancel, disconnect or the modem went away)",
     "connect again when you want the link", false},
    {632, "the system refused the size of a record this program passed", "see the trace (--trace FILE) for the call and the sizes tried", false},
    {633, "the modem port is taken by another connection or program",
     "close the other dialler or connection, then connect again", true},
    {635, "the system's dial-up service reported an unknown error", "connect again; if it repeats, restart the computer", true},
    {638, "the remote server does not respond", "connect again later; if it repeats, ask the provider", true},
    {651, "the modem reported an error", "unplug the modem and plug it back in, then connect again", true},
    {652, "the modem answered something the system does not understand", "check that the modem's driver is the right one", true},
    {668, "the connection was lost", "connect again (connect --persist redials by itself)", true},
    {676, "the number dialled is busy", "wait and connect again (connect --retry N)", true},
    {678, "nobody answered the call", "check phone_number in [profile:NAME], then connect again", true},
    {679, "the modem found no carrier", "check the signal and the apn, then connect again", true},
    {680, "the modem found no dial tone", "check that the modem is attached to the line or network", true},
    {691, "the network refused the user name or password",
     "check user_name and password in [profile:NAME]", false},
    {692, "the modem reported a hardware failure", "unplug the modem and plug it back in, then connect again", true},
    {711, "the system's dial-up service is not running", "start the Remote Access Connection Manager service, then connect again", false},
    {718, "the remote network did not answer the log-on in time", "connect again; if it repeats, ask the provider",
     true},
    {720, "the link found no network protocol to agree on", "check the system's dial-up settings for IP (PPP)", false},
    {734, "the link's control protocol was ended", "connect again; if it repeats, ask the provider", true},
    {756, "the system is already dialling this connection", "wait for that dial to end (status), or cancel it", false},
    {777, "the modem at the far end is out of order", "connect again later or dial another number", true},
    {797, "the modem was not found or is busy", "check device_name in [profile:NAME] against dialup-host devices",
     true},
    {2001, "no SIM card is in the modem, or the SIM has failed", "insert a working SIM card, then connect again",
     false},
    {2002, "the SIM card is locked and needs its PIN",
     "set pin in [profile:NAME] (or unlock the SIM with mmcli --pin), then connect again", false},
    {2003, "the network denied the modem's registration",
     "check that the SIM's plan allows data here (roaming, coverage)", false},
    {2004, "the modem or the network did not answer in time", "check the signal, then connect again", true},
    {2005, "the modem daemon (ModemManager) is not running (or not on the system bus)",
     "start it (sudo systemctl start ModemManager), then connect again", false},
    {2006, "no modem of that name is present", "check device_name in [profile:NAME] against dialup-host devices",
     false},
    {2007, "the modem service or the system reported an error of its own",
     "see the trace (--trace FILE) for its own name or number", true},
    {2008, "the modem or its port went away during the dial", "plug the modem back in, then connect again", true},
    {2009, "the SIM refused the PIN; it is not tried again, since wrong PINs in a row block the SIM",
     "correct pin in [profile:NAME], then connect again", false},
    {2010, "the SIM is blocked after too many wrong PINs and needs its PUK",
     "unblock it with the PUK from the provider (mmcli --puk), then connect again", false},
    {2011, "the PPP program (pppd) the modem's data port needs could not be started",
     "install it (sudo apt-get install ppp) or name it in [ModemManager] pppd_path, then connect again", false},
    {2012, "the PPP program (pppd) ended the link for a reason of its own",
     "see the trace (--trace FILE) for pppd's exit status, then connect again", true},
    {2013, "setting up the connection's network interface needs the right to administer the network (CAP_NET_ADMIN)",
     "run dialup-host as root (sudo), or grant it the capability (sudo setcap cap_net_admin+ep on the program), then connect again",
     false},
    {2014, "the connection's IP configuration could not be applied to its network interface",
     "see the trace (--trace FILE) for the interface and the step that failed, then connect again", true},
    {2015, "the modem asks for IPv6 by DHCP alone, which the dial-up library does not run",
     "dial with IPv4 as well (the modem's IPv4 configuration by DHCP or static), or use a modem with a PPP port", false},
    {2016, "the DHCP client (udhcpc) the modem's network interface needs could not be started",
     "install it (sudo apt-get install udhcpc) or name it in [ModemManager] dhcp_client_path, then connect again", false},
    {7522, "the password has expired", "set a new password with the provider and in [profile:NAME]", false},
    {7527, "the dial got no profile data", "check the [profile:NAME] section of the settings", false},
    {7528, "no modem is plugged in", "plug a modem in (dialup-host devices lists them)", true},
    {7529, "a connection is already up", "disconnect first, or go on using the connection", false},
    {7530, "no connection is up to hang up", "run status to see the connections", false},
    {7536, "the dial failed and the dial-up library gave no text for it",
     "connect again with --trace FILE and read the trace", true},
    {7538, "the dial-up library reported error 7538", "connect again with --trace FILE and read the trace", true},
    {7539, "the modem is not registered on the network", "check the signal and the SIM, then connect again", true},
};

}  // namespace

// Scans the table from the top, so the result does not depend on the rows being sorted; the order
// only helps a reader to find a number. The returned pointer refers to a constant with static
// storage: it stays valid for the whole run, and the caller must not free it.
const SErrorAdvice* FindErrorAdvice(int32_t iNumber) {
    for (const SErrorAdvice& row : kAdvice) {
        // The first match wins. A second row added for the same number would never be reached, so
        // a changed text belongs in the existing row.
        if (row.iNumber == iNumber) return &row;
    }
    // Null is the only sign that a number is unknown, and callers have to test it before they read
    // a field. Zero has no row either, so it ends here as well.
    return nullptr;
}

// Gives the caller a string of its own in both cases. For 676 it is the row's "the number dialled
// is busy"; for 999, which has no row, it is "error 999 is not one dialup-host knows". The result
// is therefore never empty, and callers can put it into a message without a check.
std::string ErrorCause(int32_t iNumber) {
    const SErrorAdvice* pRow = FindErrorAdvice(iNumber);
    return pRow != nullptr ? pRow->pszCause
                           : "error " + std::to_string(iNumber) + " is not one dialup-host knows";
}

// Works like ErrorCause, but the fallback has to be useful advice by itself: it repeats the
// number, so that the line still makes sense when it is read without the cause, and names the
// option that shows the number's origin.
std::string ErrorNextStep(int32_t iNumber) {
    const SErrorAdvice* pRow = FindErrorAdvice(iNumber);
    return pRow != nullptr ? pRow->pszNextStep
                           : "look the number " + std::to_string(iNumber) +
                                 " up in the modem's or provider's documentation; --trace FILE shows where it came from";
}

// Reads the flag from the row: 676 (busy) gives true, 691 (user name or password refused) gives
// false. A number without a row gives true, and that includes 0, so a caller that uses 0 for "no
// error number" has to tell that case apart before it asks.
bool RetryCanMend(int32_t iNumber) {
    const SErrorAdvice* pRow = FindErrorAdvice(iNumber);
    // The null test must stay on the left: the || stops there for an unknown number, and the row
    // is read only when there is one.
    return pRow == nullptr || pRow->bRetryCanMend;
}

// Builds two indented lines with no line break at the end, so the caller supplies the break before
// them, as Connect does after its own "failed" line. For 676 the result is "  cause: the number
// dialled is busy", then "  next step: wait and connect again (connect --retry N)".
std::string ErrorAdviceText(int32_t iNumber) {
    return "  cause: " + ErrorCause(iNumber) + "\n  next step: " + ErrorNextStep(iNumber);
}

// Writes into the caller's object, so pObject must not be null and must hold a JSON object, or a
// null value, which becomes an object on the first key. Keys of the same names are overwritten.
// The session's AddHostAdvice fills the same three keys with a null error_number when a failure
// has no number, so a renamed key has to change in both places for readers of the output to find
// it.
void AddErrorAdvice(nlohmann::json* pObject, int32_t iNumber) {
    (*pObject)["error_number"] = iNumber;
    (*pObject)["cause"] = ErrorCause(iNumber);
    (*pObject)["next_step"] = ErrorNextStep(iNumber);
}

// DialErrorNumber uses this when no notice carried an error number, and passes it the last message
// that is not progress. The text may then be free error text or empty, and both give 0, which
// callers read as "no number". A code inside the range is returned even if the table has no row
// for it: "7510" gives 7510, and the lookup then falls back to its general wording.
int32_t MessageCodeNumber(const std::string& strText) {
    // This test has to come before std::stoi, which throws on text without a number and accepts a
    // sign or leading blanks. After it the text is exactly four digits, so the value lies between
    // 0 and 9999 and cannot overflow. "691" fails on its length, "-750" on its sign.
    if (strText.size() != 4 || strText.find_first_not_of("0123456789") != std::string::npos) return 0;
    const int32_t number = std::stoi(strText);
    // Both bounds belong to the range: "7500" and "7539" are returned as numbers, "7540" gives 0.
    // Four digits alone are not enough, so "2004" as a message text also gives 0, although the
    // table has a row for 2004.
    return number >= 7500 && number <= 7539 ? number : 0;
}

}  // namespace dialup_host
