/*
 * Returns an empty group configuration and a message box that only logs its card id, title and
 * text, then returns 8 without showing anything.
 */
#include "src/neighbours/frontend/frontend_stub.h"

#include "src/logger/file_logger.h"

KvxGroupConfig DefaultKvxGroupConfig() { return {}; }

int ShowTinyMessageBox(void* owner, const std::string& card_id, const std::string& source_card_id,
                       const KvxGroupConfig& group, const std::string& title,
                       const std::string& text, const std::string& confirm_text,
                       const std::string& cancel_text) {
  MORVANE_LOG("message box {} \"{}\": {}", card_id, title, text);
  return 8;
}
