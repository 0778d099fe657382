// Stand-in for the toast notification, until the toast library replaces it under the same
// name: the two lines are recorded in the log. Any thread.
#pragma once

#include <string>

// Shows a two-line toast; false when no notification could be shown.
bool ShowToast(const std::string& first_line, const std::string& second_line);
