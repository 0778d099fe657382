// Log lines that carry a chosen function name: the handlers and sequences that the log shows
// as "operator ()" (a function object's call) whatever function hosts them here.
#pragma once

#include "src/logger/file_logger.h"

#define MORVANE_LOG_FN(function_name, format, ...)                                                 \
  ::FileLogger::Instance().Log(format,                                                             \
                               ::LogLocation{static_cast<uint32_t>(__LINE__), 0, __FILE__, function_name}, \
                               ::CurrentLogThreadId() __VA_OPT__(, ) __VA_ARGS__)
