// The installer's toast: one two-line notification shown through the desktop's notification
// service (libnotify). The first call in the process sets the library up once under the
// application name and id "维创拾光盒安装器": it makes sure the user's Start menu holds the
// shortcut to this program that carries that id (ToastShortcutPath; made when missing, its id
// set when it carries another), then asks for the service. A set-up that finds no
// notification service fails and is not retried, so every later call only logs
// "WinToast::initialize fail". Nothing is reported to the caller: the installation goes on
// without a toast.
//
// Threads: any; concurrent first calls wait for the one set-up.
#pragma once

#include <string>

void ShowToast(const std::string& first_line, const std::string& second_line);

// "<Start menu>\Programs\维创拾光盒安装器.lnk" of the user.
std::string ToastShortcutPath();
