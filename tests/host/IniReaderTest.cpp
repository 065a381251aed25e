// Our INI reader against a table of odd inputs. Where the system's INI library is built (Linux)
// every row is read by it too and must give the same values and the same failing line, so the
// settings files read alike on Windows, where ours is the reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IniReader.h"

#if !defined(_WIN32)
#include <ini.h>
#endif

namespace {

// One key as the handler received it, with its section repeated in every entry, so a flat list is
// enough to check both the order and the section each key fell under.
struct SEntry {
    std::string strSection;
    std::string strName;
    std::string strValue;
    bool operator==(const SEntry& other) const {
        return strSection == other.strSection && strName == other.strName && strValue == other.strValue;
    }
};

// GoogleTest prints entries through this operator when two lists differ; the quotes make a leading
// or trailing space in a value visible.
std::ostream& operator<<(std::ostream& stream, const SEntry& entry) {
    return stream << "[" << entry.strSection << "] " << entry.strName << " = '" << entry.strValue << "'";
}

// The stream behind ReadLine: pos is the offset of the first byte not handed out yet and only
// moves forward, so a text can be read once.
struct SText {
    std::string strText;
    size_t pos = 0;
};

// One line per call, as the settings store hands them; the rows keep within a line's room.
char* ReadLine(char* pBuffer, int capacity, void* pStream) {
    auto* pText = static_cast<SText*>(pStream);
    // Null means the end of the input, as with fgets. An empty text gives null on the very first
    // call.
    if (pText->pos >= pText->strText.size()) return nullptr;
    const size_t newline = pText->strText.find('\n', pText->pos);
    // The newline stays part of the line. For "[S]\nK = v" the first call hands out bytes 0 to 3
    // and the second the last five, which end at the text's size because no newline follows.
    const size_t end = newline == std::string::npos ? pText->strText.size() : newline + 1;
    // One byte of the capacity is kept for the terminator. A longer line would come out in pieces,
    // since pos moves on only by what was copied.
    const size_t length = std::min(end - pText->pos, static_cast<size_t>(capacity - 1));
    pText->strText.copy(pBuffer, length, pText->pos);
    pBuffer[length] = '\0';
    pText->pos += length;
    return pBuffer;
}

struct SCollected {
    std::vector<SEntry> listEntries;
    std::string strRefusedName;  // the handler fails for this name, when it is not empty
};

// Returns 1 to accept an entry and 0 to refuse it, the handler convention both readers are called
// with.
int Collect(void* pUser, const char* pszSection, const char* pszName, const char* pszValue) {
    auto* pCollected = static_cast<SCollected*>(pUser);
    // A call without a name adds no entry; building a std::string from the null pointer would be
    // undefined.
    if (pszName == nullptr) return 1;
    // The entry is stored before the refusal is decided, so a refused key still appears in the
    // list: the last row expects B among its three entries.
    pCollected->listEntries.push_back({pszSection, pszName, pszValue});
    // The test for an empty refused name is needed because a key's name may itself be empty, as in
    // the row "= v", and would otherwise match and be refused.
    return !pCollected->strRefusedName.empty() && pCollected->strRefusedName == pszName ? 0 : 1;
}

struct SIniCase {
    const char* pszName;
    std::string strText;
    int iResult;  // 0, or the first bad line
    std::vector<SEntry> listEntries;
    std::string strRefusedName;
};

// Longer than a section name may be: the row using it expects 49 of the 60 characters to remain.
const std::string kLongSection(60, 's');

const SIniCase kCases[] = {
    {"empty file", "", 0, {}, ""},
    {"only comments and blanks", "; one\n# two\n\n   \n\t; three\n", 0, {}, ""},
    {"key before any section", "Key = v\n", 0, {{"", "Key", "v"}}, ""},
    {"trimmed name and value", "[S]\n  \tKey\t =  spaced value  \t\n", 0, {{"S", "Key", "spaced value"}}, ""},
    {"colon separates too", "[S]\nKey: v\n", 0, {{"S", "Key", "v"}}, ""},
    {"first separator wins", "[S]\nA = b:c=d\nE: f=g\n", 0, {{"S", "A", "b:c=d"}, {"S", "E", "f=g"}}, ""},
    {"empty value", "[S]\nKey =\nOther=   \n", 0, {{"S", "Key", ""}, {"S", "Other", ""}}, ""},
    {"empty name", "[S]\n= v\n", 0, {{"S", "", "v"}}, ""},
    {"inline comment after space", "[S]\nKey = kept ; dropped\nTab = kept\t;dropped\n", 0,
     {{"S", "Key", "kept"}, {"S", "Tab", "kept"}}, ""},
    {"semicolon without space is text", "[S]\nKey = a;b\nHash = a # b\n", 0, {{"S", "Key", "a;b"}, {"S", "Hash", "a # b"}}, ""},
    {"value that is only a comment", "[S]\nKey = ; nothing\n", 0, {{"S", "Key", ""}}, ""},
    {"section name kept as written", "[ Spaced ]\nK = v\n[S] trailing text\nL = w\n", 0,
     {{" Spaced ", "K", "v"}, {"S", "L", "w"}}, ""},
    {"empty section name", "[]\nK = v\n", 0, {{"", "K", "v"}}, ""},
    {"long section name is cut", "[" + kLongSection + "]\nK = v\n", 0, {{std::string(49, 's'), "K", "v"}}, ""},
    {"continuation lines", "[S]\nK = first\n  second\n\tthird ; kept\n", 0,
     {{"S", "K", "first"}, {"S", "K", "second"}, {"S", "K", "third ; kept"}}, ""},
    {"indented key first in a section", "[S]\n  K = v\n", 0, {{"S", "K", "v"}}, ""},
    {"no continuation after a section", "[S]\nK = v\n[T]\n  L = w\n", 0, {{"S", "K", "v"}, {"T", "L", "w"}}, ""},
    {"indented comment is a comment", "[S]\nK = v\n  ; note\n", 0, {{"S", "K", "v"}}, ""},
    {"CRLF line ends", "[S]\r\nK = v\r\n", 0, {{"S", "K", "v"}}, ""},
    {"no newline at the end", "[S]\nK = v", 0, {{"S", "K", "v"}}, ""},
    {"byte order mark", "\xEF\xBB\xBF[S]\nK = v\n", 0, {{"S", "K", "v"}}, ""},
    {"UTF-8 text", "[Grüße]\nSchlüssel = Wert ü\n", 0, {{"Grüße", "Schlüssel", "Wert ü"}}, ""},
    {"line without separator", "[S]\nK = v\njust words\nL = w\n", 3, {{"S", "K", "v"}, {"S", "L", "w"}}, ""},
    {"unclosed section", "; c\n[S\nK = v\n", 2, {{"", "K", "v"}}, ""},
    {"inline comment before the separator", "[S]\nKey ; x = v\n", 2, {}, ""},
    {"the first error is the one reported", "a\nb\n", 1, {}, ""},
    {"a refusing handler marks its line", "[S]\nA = 1\nB = 2\nC = 3\n", 3,
     {{"S", "A", "1"}, {"S", "B", "2"}, {"S", "C", "3"}}, "B"},
};

// Takes a plain function pointer, which the lambdas below convert to because they capture nothing.
// Both readers thus run through the same rows and the same checks.
void CheckReader(const char* pszReader, int (*pfnParse)(SText*, SCollected*)) {
    for (const SIniCase& c : kCases) {
        SCOPED_TRACE(std::string(pszReader) + ": " + c.pszName);
        // Text and collection are made anew for each row, since parsing uses up the one and fills
        // the other.
        SText text{c.strText, 0};
        SCollected collected;
        collected.strRefusedName = c.strRefusedName;
        EXPECT_EQ(pfnParse(&text, &collected), c.iResult);
        EXPECT_EQ(collected.listEntries, c.listEntries);
    }
}

TEST(IniReader, ReadsEachOddInputAsTheTableSays) {
    CheckReader("ours", [](SText* pText, SCollected* pCollected) {
        return sim_ini::ParseIniStream(&ReadLine, pText, &Collect, pCollected);
    });
}

#if !defined(_WIN32)
// ReadLine and Collect are the same as in the test above, so a difference in the outcome can only
// come from the parser.
TEST(IniReader, TheSystemLibraryReadsTheTableAlike) {
    CheckReader("system", [](SText* pText, SCollected* pCollected) {
        return ini_parse_stream(&ReadLine, pText, &Collect, pCollected);
    });
}
#endif

TEST(IniReader, LinesComeInTheRoomOfTheLineLimit) {
    // A reader that records what room it is given: the settings store turns a longer line into
    // an error of its own, naming the limit.
    struct SProbe {
        int iCapacity = 0;
    } probe;
    const auto pfnReader = [](char*, int capacity, void* pStream) -> char* {
        // Noting the capacity and ending the input at once is enough: the parse then succeeds with
        // 0 and calls no handler for a key.
        static_cast<SProbe*>(pStream)->iCapacity = capacity;
        return nullptr;
    };
    SCollected collected;
    EXPECT_EQ(sim_ini::ParseIniStream(pfnReader, &probe, &Collect, &collected), 0);
    EXPECT_EQ(probe.iCapacity, sim_ini::kIniMaxLine);
}

}  // namespace
