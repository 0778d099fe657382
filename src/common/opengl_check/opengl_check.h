// The product's OpenGL check: "opengl_checker.exe" in the main client's folder is run at
// most once per process, on a detached thread, and its exit code is stored as
// "OpenglDemoResult" (REG_QWORD, sign-extended, HKLM, the product's "Env" key) for this and
// the product's other programs. A stored 0 stops it from running again; a checker that is
// missing or cannot be started stores nothing, so a later process tries again.
//
// Threads: any thread may ask for the result; one-time initialisations start one checker
// thread per process and run the checker once even if that thread were started twice. A
// checker that never ends keeps only its own thread waiting. Nothing here logs.
#pragma once

#include <cstdint>

constexpr int32_t kOpenglDemoResultAbsent = -10240;

// The stored result, or -10240 while none is stored (then the checker thread is started,
// once per process, and not waited for).
int32_t GetOpenglDemoResult();
// Runs the checker when due and returns its exit code; 0 when it did not run.
int32_t RunOpenglChecker();
void OpenglCheckerThreadMain();
// What this process's checker thread got (0 until it has run).
int32_t OpenglCheckerThreadResult();
