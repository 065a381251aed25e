/*
 * Everything the plug-in reports to a host, by number, with a one-line meaning each. Plain C (C99
 * and later: it uses `static inline`) and C++.
 *
 *   Message codes: the text of OnNetConnectMessage. The plug-in's own messages are four-digit
 *   codes ("7523"); any other text is the OS dial-up library's text for a failed dial (see the
 *   error numbers below), delivered as it came. DialUpMessageCodeOf() reads a code from the text.
 *   Status states: GetConnectState() of each record of OnNetConnectStatus and GetConnectStatus().
 *   Error numbers: the iCode of the notice a failed dial sends to the host's notice service (with
 *   the library's text), and the numbers behind those texts; the OS dial-up library's own
 *   numbers on every backend, and the plug-in's questions to the host (10001, 20001).
 *
 * The meanings are what the numbers say, not texts to show a user as they are: a host words its
 * own messages. Unknown numbers give NULL.
 */
#ifndef DIALUP_MESSAGES_H
#define DIALUP_MESSAGES_H

#include <stddef.h>
#include <stdint.h>

#if defined(__cplusplus)
extern "C" {
#endif

/* ---- message codes (OnNetConnectMessage) ---- */
enum {
    /* The steps of a dial, in order, from the plug-in's message thread. */
    DIALUP_MSG_OPENING_PORT = 7500,          /* the modem's port is being opened */
    DIALUP_MSG_PORT_OPENED = 7501,           /* the port is open */
    DIALUP_MSG_CONNECTING_DEVICE = 7502,     /* the modem is dialling */
    DIALUP_MSG_DEVICE_CONNECTED = 7503,      /* the modem reached the network */
    DIALUP_MSG_ALL_DEVICES_CONNECTED = 7504, /* every device of the link is connected */
    DIALUP_MSG_AUTHENTICATING = 7505,        /* the user name and password are being checked */
    DIALUP_MSG_AUTHENTICATED = 7515,         /* the network accepted them */
    DIALUP_MSG_PASSWORD_EXPIRED = 7522,      /* the network says the password has expired */
    DIALUP_MSG_CONNECTED = 7523,             /* the dial succeeded; a state-8 record follows */
    /* Why a dial or hang-up was refused or failed. */
    DIALUP_MSG_NO_PROFILE_DATA = 7527,       /* Connect got no profile record; nothing dialled */
    DIALUP_MSG_NO_DEVICE = 7528,             /* no modem port (or no device manager); the host is asked (notice 10001) whether to dial anyway */
    DIALUP_MSG_ALREADY_CONNECTED = 7529,     /* the profile is connected already; a state-7 record follows */
    DIALUP_MSG_NOT_CONNECTED = 7530,         /* Disconnect found no connection of that profile */
    DIALUP_MSG_DIAL_FAILED = 7536,           /* the dial failed and the library gave no text, the link ended during the dial, or the service could not start */
    DIALUP_MSG_LIBRARY_ERROR_7538 = 7538,    /* the library reported its error 7538, which has no text */
    DIALUP_MSG_NO_NETWORK = 7539             /* the network service does not report packet service usable (status 2), or the host has none; the host is asked (notice 20001) whether to dial anyway */
};
#define DIALUP_MSG_FIRST 7500
#define DIALUP_MSG_LAST 7539

/* The meaning of a message code, or NULL for a number that is none. */
static inline const char* DialUpMessageMeaning(int code) {
    switch (code) {
        case DIALUP_MSG_OPENING_PORT: return "opening the modem's port";
        case DIALUP_MSG_PORT_OPENED: return "the modem's port is open";
        case DIALUP_MSG_CONNECTING_DEVICE: return "the modem is dialling";
        case DIALUP_MSG_DEVICE_CONNECTED: return "the modem reached the network";
        case DIALUP_MSG_ALL_DEVICES_CONNECTED: return "every device of the link is connected";
        case DIALUP_MSG_AUTHENTICATING: return "checking the user name and password";
        case DIALUP_MSG_AUTHENTICATED: return "the network accepted the user name and password";
        case DIALUP_MSG_PASSWORD_EXPIRED: return "the network says the password has expired";
        case DIALUP_MSG_CONNECTED: return "connected: the dial succeeded";
        case DIALUP_MSG_NO_PROFILE_DATA: return "Connect got no profile record: nothing was dialled";
        case DIALUP_MSG_NO_DEVICE: return "no modem port: the host's device manager has none, or the host gives no device manager";
        case DIALUP_MSG_ALREADY_CONNECTED: return "the profile is already connected";
        case DIALUP_MSG_NOT_CONNECTED: return "no connection of that profile to hang up";
        case DIALUP_MSG_DIAL_FAILED: return "the dial failed (the dial-up library gave no text, or the link ended while dialling)";
        case DIALUP_MSG_LIBRARY_ERROR_7538: return "the dial-up library reported its error 7538";
        case DIALUP_MSG_NO_NETWORK: return "no usable packet service: the host's network service does not report status 2, or the host gives none";
        default: return NULL;
    }
}

/* The code a message text carries: 7500...7539 for exactly four such digits, else 0 (the text
 * is then the library's text for a failed dial). `text` is NUL-terminated UTF-16. */
static inline int DialUpMessageCodeOf(const uint16_t* text) {
    int code = 0;
    int i;
    if (text == NULL) return 0;
    for (i = 0; i < 4; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        code = code * 10 + (text[i] - '0');
    }
    if (text[4] != 0 || DialUpMessageMeaning(code) == NULL) return 0;
    return code;
}

/* ---- status states (GetConnectState) ---- */
enum {
    DIALUP_STATE_NONE = -1,             /* no record (an empty set or past its end) */
    DIALUP_STATE_DISCONNECTED = 0,      /* hung up: Disconnect ended it, or the link went down after it was up */
    DIALUP_STATE_CONNECTED = 1,         /* up (a listed connection, or the library's report that it came up) */
    DIALUP_STATE_DIAL_FAILED = 5,       /* the dial failed, or the link dropped */
    DIALUP_STATE_ALREADY_CONNECTED = 7, /* Connect found the profile connected already */
    DIALUP_STATE_DIALLED = 8            /* connected by this plug-in's dial */
};

/* The meaning of a state, or NULL for a number that is none. */
static inline const char* DialUpStateMeaning(int state) {
    switch (state) {
        case DIALUP_STATE_NONE: return "no record";
        case DIALUP_STATE_DISCONNECTED: return "disconnected";
        case DIALUP_STATE_CONNECTED: return "connected";
        case DIALUP_STATE_DIAL_FAILED: return "the dial failed or the link dropped";
        case DIALUP_STATE_ALREADY_CONNECTED: return "already connected";
        case DIALUP_STATE_DIALLED: return "connected by this dial";
        default: return NULL;
    }
}

/* ---- error numbers (the notice's iCode; the numbers behind the error texts) ---- */
enum {
    DIALUP_ERROR_UNKNOWN_HANDLE = 6,
    DIALUP_ERROR_OUT_OF_MEMORY = 8,
    DIALUP_ERROR_INVALID_PARAMETER = 87,
    DIALUP_ERROR_PORT_ALREADY_OPEN = 602,
    DIALUP_ERROR_NOT_READY = 617,
    DIALUP_ERROR_PORT_NOT_CONNECTED = 619,
    DIALUP_ERROR_NO_ENTRY = 623,
    DIALUP_ERROR_REMOTE_DISCONNECTED = 628,
    DIALUP_ERROR_CARRIER_LOST = 629,
    DIALUP_ERROR_HUNG_UP = 631,
    DIALUP_ERROR_PORT_IN_USE = 633,
    DIALUP_ERROR_NO_RESPONSE = 638,
    DIALUP_ERROR_CONNECTION_LOST = 668,
    DIALUP_ERROR_BUSY = 676,
    DIALUP_ERROR_NO_ANSWER = 678,
    DIALUP_ERROR_NO_CARRIER = 679,
    DIALUP_ERROR_NO_DIALTONE = 680,
    DIALUP_ERROR_AUTHENTICATION_FAILED = 691,
    DIALUP_ERROR_HARDWARE_FAILURE = 692,
    DIALUP_ERROR_LOGON_TIMEOUT = 718,
    DIALUP_ERROR_NO_PROTOCOL = 720,
    DIALUP_ERROR_PROTOCOL_ENDED = 734,
    DIALUP_ERROR_REMOTE_OUT_OF_ORDER = 777,
    DIALUP_ERROR_MODEM_NOT_FOUND = 797,
    DIALUP_ERROR_NO_SIM = 2001,
    DIALUP_ERROR_SIM_LOCKED = 2002,
    DIALUP_ERROR_REGISTRATION_DENIED = 2003,
    DIALUP_ERROR_TIMEOUT = 2004,
    DIALUP_ERROR_SERVICE_NOT_RUNNING = 2005,
    DIALUP_ERROR_NO_SUCH_MODEM = 2006,
    DIALUP_ERROR_SERVICE_ERROR = 2007,
    DIALUP_ERROR_MODEM_REMOVED = 2008,
    DIALUP_ERROR_PPP_NOT_STARTED = 2011,
    DIALUP_ERROR_PPP_ENDED = 2012,
    DIALUP_ERROR_NO_NET_ADMIN = 2013,
    DIALUP_ERROR_NET_PORT_FAILED = 2014,
    DIALUP_ERROR_DHCP_NOT_SUPPORTED = 2015,
    DIALUP_ERROR_DHCP_NOT_STARTED = 2016,
    /* The plug-in's questions to the host's notice service (Notify, before a dial goes on). */
    DIALUP_NOTICE_NO_DEVICE = 10001,
    DIALUP_NOTICE_NO_NETWORK = 20001
};

/* The meaning of an error number (the plug-in's message codes included), or NULL for one the
 * plug-in does not report. */
static inline const char* DialUpErrorMeaning(int number) {
    switch (number) {
        case DIALUP_ERROR_UNKNOWN_HANDLE: return "the connection handle is not known (closed already, or never dialled here)";
        case DIALUP_ERROR_OUT_OF_MEMORY: return "the dial-up library ran out of memory";
        case DIALUP_ERROR_INVALID_PARAMETER: return "a dial parameter is missing or not valid";
        case DIALUP_ERROR_PORT_ALREADY_OPEN: return "the modem's port is already open";
        case DIALUP_ERROR_NOT_READY: return "the modem is not ready to dial yet";
        case DIALUP_ERROR_PORT_NOT_CONNECTED: return "the link to the remote network could not be set up";
        case DIALUP_ERROR_NO_ENTRY: return "the system has no phone-book entry for the profile";
        case DIALUP_ERROR_REMOTE_DISCONNECTED: return "the remote side closed the connection";
        case DIALUP_ERROR_CARRIER_LOST: return "the modem lost the carrier";
        case DIALUP_ERROR_HUNG_UP: return "the dial was hung up here before it completed (cancel, disconnect, the modem gone)";
        case DIALUP_ERROR_PORT_IN_USE: return "the modem's port is taken by another connection or program";
        case DIALUP_ERROR_NO_RESPONSE: return "the remote server does not respond";
        case DIALUP_ERROR_CONNECTION_LOST: return "the connection was lost";
        case DIALUP_ERROR_BUSY: return "the line is busy";
        case DIALUP_ERROR_NO_ANSWER: return "there was no answer";
        case DIALUP_ERROR_NO_CARRIER: return "the modem found no carrier";
        case DIALUP_ERROR_NO_DIALTONE: return "the modem found no dial tone";
        case DIALUP_ERROR_AUTHENTICATION_FAILED: return "the network refused the user name or password";
        case DIALUP_ERROR_HARDWARE_FAILURE: return "the modem reported a hardware failure";
        case DIALUP_ERROR_LOGON_TIMEOUT: return "the remote network did not answer the log-on in time";
        case DIALUP_ERROR_NO_PROTOCOL: return "the link found no network protocol to agree on";
        case DIALUP_ERROR_PROTOCOL_ENDED: return "the link's control protocol was ended";
        case DIALUP_ERROR_REMOTE_OUT_OF_ORDER: return "the modem at the far end is out of order";
        case DIALUP_ERROR_MODEM_NOT_FOUND: return "the modem was not found or is busy";
        case DIALUP_ERROR_NO_SIM: return "no SIM card is in the modem, or it has failed";
        case DIALUP_ERROR_SIM_LOCKED: return "the SIM card is locked: it needs its PIN or PUK";
        case DIALUP_ERROR_REGISTRATION_DENIED: return "the network denied the registration";
        case DIALUP_ERROR_TIMEOUT: return "the modem or the network did not answer in time";
        case DIALUP_ERROR_SERVICE_NOT_RUNNING: return "the modem service (ModemManager) is not running";
        case DIALUP_ERROR_NO_SUCH_MODEM: return "no modem of that name is present";
        case DIALUP_ERROR_SERVICE_ERROR: return "the modem service or the system reported an error of its own";
        case DIALUP_ERROR_MODEM_REMOVED: return "the modem was removed during the dial";
        case DIALUP_ERROR_PPP_NOT_STARTED: return "the PPP program (pppd) could not be started";
        case DIALUP_ERROR_PPP_ENDED: return "the PPP program (pppd) ended the link";
        case DIALUP_ERROR_NO_NET_ADMIN: return "setting up the network interface needs the right to administer the network";
        case DIALUP_ERROR_NET_PORT_FAILED: return "the IP configuration could not be applied to the network interface";
        case DIALUP_ERROR_DHCP_NOT_SUPPORTED: return "the modem asks for IPv6 by DHCP alone, which is not run";
        case DIALUP_ERROR_DHCP_NOT_STARTED: return "the DHCP client (udhcpc) could not be started";
        case DIALUP_NOTICE_NO_DEVICE: return "question to the host: dial without a modem port?";
        case DIALUP_NOTICE_NO_NETWORK: return "question to the host: dial without a registered network?";
        default: return DialUpMessageMeaning(number);
    }
}

#if defined(__cplusplus)
}
/* The same for the C++ headers' text (char16_t). */
inline int DialUpMessageCodeOf(const char16_t* text) {
    return DialUpMessageCodeOf(reinterpret_cast<const uint16_t*>(text));
}
#endif

#endif /* DIALUP_MESSAGES_H */
