// UTF-8 file names to the system's wide names and back.
#pragma once

#include <string>

std::wstring WideName(const std::string& utf8);
std::string Utf8Name(const std::wstring& wide);
