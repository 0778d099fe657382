/*
 * Logs both lines and always returns true, so callers never see the false case.
 */
#include "src/neighbours/toast/toast.h"

#include "src/logger/file_logger.h"

bool ShowToast(const std::string& first_line, const std::string& second_line) {
  MORVANE_LOG("toast \"{}\" \"{}\"", first_line, second_line);
  return true;
}
