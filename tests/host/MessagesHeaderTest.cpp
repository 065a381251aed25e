// The installed header of message codes, states and error numbers: it names every number the
// plug-in reports (the ones dialup-host's tables know, which the plug-in's tests pin), with a
// meaning each, and reads a code from a message text only when the text is exactly a code.
#include "DialUpMessages.h"

#include <string>

#include <gtest/gtest.h>

#include "ErrorAdvice.h"
#include "Meanings.h"

namespace {

// Every number either backend's library or the plug-in itself can report (as the advice test).
const int32_t kReportable[] = {6,    8,    87,   602,  617,  619,  623,  628,  629,  631,  633,  638,
                               668,  676,  678,  679,  680,  691,  692,  718,  720,  734,  777,  797,  2001,
                               2002, 2003, 2004, 2005, 2006, 2007, 2008, 2011, 2012, 2013, 2014, 2015, 2016, 7522, 7527, 7528, 7529, 7530,
                               7536, 7538, 7539, 10001, 20001};

TEST(MessagesHeader, EveryReportedErrorNumberHasAMeaning) {
    for (int32_t number : kReportable) {
        SCOPED_TRACE(number);
        const char* meaning = DialUpErrorMeaning(number);
        ASSERT_NE(meaning, nullptr);
        EXPECT_GT(std::string(meaning).size(), 10u);
        EXPECT_EQ(std::string(meaning).find('\n'), std::string::npos) << "one line each";
    }
    EXPECT_EQ(DialUpErrorMeaning(0), nullptr);
    EXPECT_EQ(DialUpErrorMeaning(40000), nullptr);
}

TEST(MessagesHeader, MessageCodesAreExactlyTheOnesTheHostProgramShows) {
    for (int code = DIALUP_MSG_FIRST - 10; code <= DIALUP_MSG_LAST + 10; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(DialUpMessageMeaning(code) != nullptr, dialup_host::IsMessageCode(std::to_string(code)));
    }
}

TEST(MessagesHeader, StatesOfEveryRecordHaveAMeaning) {
    for (int state : {-1, 0, 1, 5, 7, 8}) {
        SCOPED_TRACE(state);
        ASSERT_NE(DialUpStateMeaning(state), nullptr);
    }
    for (int state : {-2, 2, 3, 4, 6, 9}) {
        EXPECT_EQ(DialUpStateMeaning(state), nullptr) << state;
    }
    EXPECT_EQ(DIALUP_STATE_DIALLED, 8);
    EXPECT_EQ(DIALUP_STATE_DIAL_FAILED, 5);
}

TEST(MessagesHeader, CodeOfAMessageTextIsReadOnlyFromExactlyACode) {
    struct Case {
        const char16_t* text;
        int code;
    };
    const Case cases[] = {
        {u"7523", 7523},
        {u"7500", 7500},
        {u"7539", 7539},
        {u"7537", 0},   // in the range, but no code of the plug-in
        {u"752", 0},
        {u"75230", 0},
        {u"7523 ", 0},
        {u"", 0},
        {u"The line is busy.", 0},
        {u"0691", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(DialUpMessageCodeOf(c.text), c.code);
    }
}

}  // namespace
