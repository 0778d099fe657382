// The feedback chat group of the installer window: its number and join link from the
// recall service ("RecallBbsFeedbackCfg" of business "ovkpcclient"), or the deployment's
// defaults when the service cannot be reached or its answer cannot be read. Runs on the
// window's detached feedback thread; never fails.
#pragma once

#include <string>

struct KvxGroupConfig {
  std::string kvx_number;      // decimal digits
  std::string kvx_group_link;  // the group's join link
};

// The deployment's group: settings "/feedback/kvx_number" and "/feedback/kvx_group_link",
// else the compiled-in values.
KvxGroupConfig DefaultKvxGroupConfig();

// Starts from the defaults; a number read from the answer replaces the default number even
// when the link then fails to read. An empty scene is sent as "unkown".
KvxGroupConfig FetchKvxGroupCfg(const std::string& scene);
