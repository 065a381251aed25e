/*
 * Parses INI text line by line and hands each name and value to a callback, together with the
 * current section. The stream is reached only through a reader callback, and every line is cut up
 * in place in one buffer. The section and the last name are therefore copied out, since the next
 * read overwrites that buffer. A bad line does not stop the parse: the number of the first one is
 * remembered and returned at the end, and 0 means none.
 */
#include "IniReader.h"

#include <cctype>
#include <cstring>

namespace sim_ini {

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

char* TrimEnd(char* psz) {
    char* pEnd = psz + std::strlen(psz);
    while (pEnd > psz && IsSpace(pEnd[-1])) {
        *--pEnd = '\0';
    }
    return psz;
}

char* SkipSpace(char* psz) {
    while (*psz != '\0' && IsSpace(*psz)) {
        ++psz;
    }
    return psz;
}

// The first of pszChars (none when null), or the ';' of an inline comment, or the end.
char* FindCharsOrComment(char* psz, const char* pszChars) {
    // A ';' counts as a comment only after white space: "a;b" is kept whole, while "a ;b" stops at
    // the ';'.
    bool bAfterSpace = false;
    while (*psz != '\0' && (pszChars == nullptr || std::strchr(pszChars, *psz) == nullptr) &&
           !(bAfterSpace && *psz == ';')) {
        bAfterSpace = IsSpace(*psz);
        ++psz;
    }
    return psz;
}

// Copies at most capacity - 1 bytes and always ends the copy.
void CopyCut(char* pDest, const char* pszSource, size_t capacity) {
    const size_t length = std::strlen(pszSource);
    const size_t count = length < capacity - 1 ? length : capacity - 1;
    std::memcpy(pDest, pszSource, count);
    pDest[count] = '\0';
}

}  // namespace

int ParseIniStream(TLineReader pfnReader, void* pStream, THandler pfnHandler, void* pUser) {
    char line[kIniMaxLine];
    char section[kIniMaxName] = "";
    char previousName[kIniMaxName] = "";
    int iLine = 0;
    int iError = 0;
    while (pfnReader(line, kIniMaxLine, pStream) != nullptr) {
        ++iLine;
        char* pszStart = line;
        if (iLine == 1 && static_cast<unsigned char>(line[0]) == 0xEF && static_cast<unsigned char>(line[1]) == 0xBB &&
            static_cast<unsigned char>(line[2]) == 0xBF) {
            pszStart += 3;
        }
        pszStart = SkipSpace(TrimEnd(pszStart));
        if (*pszStart == '\0' || *pszStart == ';' || *pszStart == '#') {
            continue;  // blank or a comment
        }
        // An indented line with no name before it in its section falls through and is parsed as an
        // ordinary line.
        if (previousName[0] != '\0' && pszStart > line) {
            // Indented: the previous name's value goes on, the whole line of it (the system
            // library cuts no inline comment here either).
            if (pfnHandler(pUser, section, previousName, pszStart) == 0 && iError == 0) {
                iError = iLine;
            }
            continue;
        }
        if (*pszStart == '[') {
            char* pszEnd = FindCharsOrComment(pszStart + 1, "]");
            if (*pszEnd == ']') {
                *pszEnd = '\0';
                CopyCut(section, pszStart + 1, sizeof(section));
                previousName[0] = '\0';
            } else if (iError == 0) {
                iError = iLine;
            }
            continue;
        }
        // The first separator wins, so "a:b=c" gives the name "a" and the value "b=c".
        char* pszEnd = FindCharsOrComment(pszStart, "=:");
        if (*pszEnd != '=' && *pszEnd != ':') {
            if (iError == 0) iError = iLine;
            continue;
        }
        *pszEnd = '\0';
        const char* pszName = TrimEnd(pszStart);
        char* pszValue = pszEnd + 1;
        // The search must run before the leading space is skipped: in "k= ;x" that space makes
        // ";x" a comment and the value empty.
        char* pszComment = FindCharsOrComment(pszValue, nullptr);
        *pszComment = '\0';
        pszValue = TrimEnd(SkipSpace(pszValue));
        CopyCut(previousName, pszName, sizeof(previousName));
        if (pfnHandler(pUser, section, pszName, pszValue) == 0 && iError == 0) {
            iError = iLine;
        }
    }
    return iError;
}

}  // namespace sim_ini
