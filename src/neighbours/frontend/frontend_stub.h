// Stand-ins for what start-up and the jobs need of the installer window's message boxes,
// until the window's library replaces them under the same names: the modal message box and
// the feedback chat group's configuration. The box records its call in the log and answers
// "closed" (8), which is what a box the user dismissed gives. Main thread.
#pragma once

#include <string>

struct KvxGroupConfig {
  std::string group_number;
  std::string join_link;
};
KvxGroupConfig DefaultKvxGroupConfig();

int ShowTinyMessageBox(void* owner, const std::string& card_id, const std::string& source_card_id,
                       const KvxGroupConfig& group, const std::string& title,
                       const std::string& text, const std::string& confirm_text,
                       const std::string& cancel_text);

