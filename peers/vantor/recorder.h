// The record file (path in VANTOR_RECORD): one line per event, appended in one write so
// that lines of several copies of the program and of a copy ended at any moment stay whole.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>

namespace vantor {

void InitRecorder();
// "<ms since 1970> <kind> <text>\r\n"
void Record(const char* pszKind, const std::string& text);
void RecordRequest(const uint8_t* pData, size_t nLength);
std::string HexText(const uint8_t* pData, size_t nLength);

}  // namespace vantor
