// The advice table: every number the plug-in can report has a cause and a next step, an unknown
// number says so with the number, and the numbers a redial cannot mend are marked.
#include "ErrorAdvice.h"

#include <gtest/gtest.h>

namespace dialup_host {
namespace {

// Every number a backend's library or the plug-in itself can report (the remote-access backend
// hands on what the system's calls return).
const int32_t kReportable[] = {6, 8, 87, 602, 603, 604, 606, 608, 609, 610, 615, 617,
                               618, 619, 621, 622, 623, 624, 625, 628, 629, 631, 632, 633,
                               635, 638, 651, 652, 668, 676, 678, 679, 680, 691, 692, 711,
                               718, 720, 734, 756, 777, 797, 2001, 2002, 2003, 2004, 2005, 2006,
                               2007, 2008, 2009, 2010, 2011, 2012, 2013, 2014, 2015, 2016, 7522, 7527, 7528, 7529, 7530, 7536, 7538, 7539};

// The assertion on pRow ends the test at the first number without a row, before pRow is read, and
// the scoped trace names that number. ErrorCause and ErrorNextStep must hand back the row's own
// words, with no line break in them.
TEST(ErrorAdvice, EveryReportableNumberHasACauseAndANextStep) {
    for (int32_t number : kReportable) {
        SCOPED_TRACE(number);
        const SErrorAdvice* pRow = FindErrorAdvice(number);
        ASSERT_NE(pRow, nullptr);
        EXPECT_EQ(ErrorCause(number), pRow->pszCause);
        EXPECT_EQ(ErrorNextStep(number), pRow->pszNextStep);
        EXPECT_EQ(ErrorCause(number).find('\n'), std::string::npos) << "one line each";
        EXPECT_EQ(ErrorNextStep(number).find('\n'), std::string::npos);
    }
}

// Walks kReportable, the list in this file. Because the comparison is strict, a repeated number
// fails just as a step down does: 603 after 603 is refused like 602 after 603. A new number
// therefore goes in at its sorted place.
TEST(ErrorAdvice, TheTableIsSortedWithoutDuplicates) {
    int32_t previous = -1;
    for (int32_t number : kReportable) {
        EXPECT_LT(previous, number);
        previous = number;
    }
}

TEST(ErrorAdvice, TheAuthenticationRefusalNamesTheKeysToCheck) {
    EXPECT_EQ(ErrorCause(691), "the network refused the user name or password");
    EXPECT_EQ(ErrorNextStep(691), "check user_name and password in [profile:NAME]");
    // The full text is compared: two lines, each indented by two spaces, with a line break between
    // them and none after the last.
    EXPECT_EQ(ErrorAdviceText(691),
              "  cause: the network refused the user name or password\n"
              "  next step: check user_name and password in [profile:NAME]");
}

TEST(ErrorAdvice, AnUnknownNumberSaysSoAndShowsIt) {
    // Covers zero, a negative number, a small and a large number without a row, and the largest
    // int32_t.
    for (int32_t number : {0, -1, 1, 40000, 2147483647}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(FindErrorAdvice(number), nullptr);
        EXPECT_NE(ErrorCause(number).find("not one dialup-host knows"), std::string::npos);
        EXPECT_NE(ErrorCause(number).find(std::to_string(number)), std::string::npos);
        EXPECT_NE(ErrorNextStep(number).find(std::to_string(number)), std::string::npos);
        // A fresh json value is null, so AddErrorAdvice has to turn it into an object as it adds
        // its keys.
        nlohmann::json object;
        AddErrorAdvice(&object, number);
        EXPECT_EQ(object["error_number"], number);
        EXPECT_EQ(object["cause"], ErrorCause(number));
        EXPECT_TRUE(RetryCanMend(number)) << "an unknown error does not stop a redial";
    }
}

TEST(ErrorAdvice, ARedialStopsAtOnceOnWhatItCannotMend) {
    struct SCase {
        int32_t iNumber;
        bool bMendable;
    };
    // The answer goes by single number, not by range: 2003 and 2005 stop a redial while 2004
    // between them does not, and 2012 and 2014 can be mended while 2013 cannot.
    const SCase kCases[] = {{691, false}, {2001, false}, {2002, false}, {2003, false}, {2005, false},
                            {2006, false}, {2009, false}, {2010, false}, {2011, false}, {2012, true}, {2013, false}, {2014, true}, {2015, false}, {2016, false}, {7527, false}, {7522, false}, {631, false},  {676, true},
                            {678, true},  {679, true},  {668, true},  {2004, true},  {7536, true}};
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.iNumber);
        EXPECT_EQ(RetryCanMend(c.iNumber), c.bMendable);
    }
}

TEST(ErrorAdvice, OnlyThePluginsOwnCodesReadAsNumbers) {
    struct SCase {
        const char* pszText;
        int32_t iNumber;
    };
    // The range is tested at both edges: 7500 and 7539 are read, 7499 and 7540 give 0. Length
    // counts too, so "753" and "75360" give 0, and "-753" has four characters but is not four
    // digits.
    const SCase kCases[] = {{"7536", 7536}, {"7539", 7539}, {"7500", 7500}, {"7540", 0}, {"7499", 0}, {"753", 0},
                            {"75360", 0},   {"", 0},        {"-753", 0},    {"The line is busy.", 0}};
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.pszText);
        EXPECT_EQ(MessageCodeNumber(c.pszText), c.iNumber);
    }
}

}  // namespace
}  // namespace dialup_host
