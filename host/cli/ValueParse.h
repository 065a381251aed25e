// Parsing of the small value kinds used in settings files and scenario lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dialup_host {

// true/false, yes/no, on/off, 1/0 (case-insensitive).
bool ParseBool(const std::string& strText, bool* pValue);
// Decimal, no sign, at most UINT32_MAX.
bool ParseUnsigned(const std::string& strText, uint32_t* pValue);
// Decimal with an optional sign, within int32_t.
bool ParseInt(const std::string& strText, int32_t* pValue);
// A fault count: a positive number, 0 (off), or "always" (-1).
bool ParseCount(const std::string& strText, int* pValue);
// Comma-separated signed integers; at least one.
bool ParseIntList(const std::string& strText, std::vector<int32_t>* pValues);
std::string Trim(const std::string& strText);

}  // namespace dialup_host
