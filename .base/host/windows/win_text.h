#pragma once

// UTF-8 (the channel's texts) to and from UTF-16 (Win32's texts).

#include <string>
#include <string_view>

namespace winhost {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

} // namespace winhost
