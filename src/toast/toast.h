// The installer's toast: one two-line notification shown through the desktop's notification
// service (libnotify). The first call in the process sets the library up once under the
// application name "维创拾光盒安装器"; a set-up that finds no notification service fails and
// is not retried, so every later call only logs "WinToast::initialize fail". Nothing is
// reported to the caller: the installation goes on without a toast.
//
// Threads: any; concurrent first calls wait for the one set-up.
#pragma once

#include <string>

void ShowToast(const std::string& first_line, const std::string& second_line);
