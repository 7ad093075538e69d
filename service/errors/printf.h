// fmt's printf-style formatting, compiled once: every unit that formats calls the one copy in errors.cpp instead
// of compiling the whole formatter (integers, floats, texts, widths) again.
#pragma once

#include <fmt/printf.h>

extern template void fmt::detail::vprintf<char, fmt::printf_context>(fmt::detail::buffer<char>&,
                                                                     fmt::basic_string_view<char>,
                                                                     fmt::basic_format_args<fmt::printf_context>);
