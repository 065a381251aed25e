// A reader of the INI files the host keeps its settings in, for platforms without the system's
// INI library (Windows). It keeps that library's rules as the settings files use them, so one
// file reads the same everywhere:
//   [section]            the name as written between the brackets, cut to 49 bytes; the rest of
//                        the line after ']' is ignored; a line without ']' is malformed
//   name = value         also name: value; name and value trimmed of white space; the value
//                        ends before a ';' that follows white space (an inline comment)
//   ; or # first         a comment line; blank lines are skipped
//     more text          an indented line after a name continues it: the handler gets the
//                        same name again with this line, trimmed, as its value (a ';' in it
//                        is text)
//   anything else        malformed
// A UTF-8 byte order mark at the start of the file is skipped. Lines are handed over by the
// caller's line reader, at most kIniMaxLine - 1 bytes each, as the library does.
#pragma once

namespace sim_ini {

constexpr int kIniMaxLine = 200;
constexpr int kIniMaxName = 50;

// Fills pBuffer with the next line (at most capacity - 1 bytes and a NUL); null at the end.
using TLineReader = char* (*)(char* pBuffer, int capacity, void* pStream);
// One name and value; 0 marks the line as failed.
using THandler = int (*)(void* pUser, const char* pszSection, const char* pszName, const char* pszValue);

// Reads every line; 0 when all were good, else the number of the first malformed line or the
// first line whose handler failed (the lines after it are still read and handed over).
int ParseIniStream(TLineReader pfnReader, void* pStream, THandler pfnHandler, void* pUser);

}  // namespace sim_ini
